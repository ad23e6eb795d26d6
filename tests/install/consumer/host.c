/*
 * Prints the library's version, or exits with 1 without one.
 */
#include <stdio.h>

#include "zoltiolib.h"

int main(void) {
  const char* version = GetVersion();
  if (version == NULL) return 1;
  puts(version);
  return 0;
}
