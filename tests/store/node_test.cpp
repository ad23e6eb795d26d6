// Edits of a page in place against the builders, which write the same bytes from scratch, and the
// order of text keys.
#include <deque>

#include "store/btree/node_builder.h"
#include "store/raw_store.h"

namespace zolt::store {
namespace {

// Compares two ways of splitting a child of a branch page: editing the page in place and building
// a new page from the old one. Both start from the same five keys and six children, and the used
// parts of the pages must match byte for byte. Further tests check when a split no longer fits in
// the page and that the word-wise comparison of text keys agrees with a bytewise one. The pages
// live in a RawStore over a memory disk.
struct SplitCase {
  const char* name;
  TreeShape shape;
  size_t index;  // of the child that splits
};

// Page and checksum both depend on the index, so a child that lands in the wrong place changes the
// bytes. Index 2 gives page 2 with checksum halves 7 and 2 shifted left by 40.
Child child(uint32_t index) {
  return {{0, index, 0}, {uint64_t{index} * 3 + 1, uint64_t{index} << 40}};
}

// Fixed-width keys are the eight raw bytes of the number. Text keys have four digits and up to
// four x, so 7 becomes "0007xx".
std::string key_of(const TreeShape& shape, size_t number) {
  if (shape.key_width) return std::string(reinterpret_cast<const char*>(&number), sizeof number);
  return fmt::format("{:04}{}", number, std::string(number % 5, 'x'));
}

class BranchSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(BranchSplit, InPlaceLeavesTheBytesOfARebuild) {
  const TreeShape shape = GetParam().shape;
  const size_t index = GetParam().index;
  Disk disk;
  // The database is a temporary that goes away at the end of this statement. It leaves behind the
  // file that RawStore needs to exist.
  must(open(disk, small_pages()));
  RawStore store(disk);
  const NodeReader tree{&store.mem(), shape};

  // Five keys, spaced so that a separator fits between any two. The builder borrows them.
  std::vector<std::string> keys;
  for (size_t number = 1; number <= 5; ++number) keys.push_back(key_of(shape, 10 * number));
  BranchPageBuilder original(tree);
  for (uint32_t number = 0; number < 6; ++number) {
    original.push_child(child(number));
    if (number < 5) original.push_key(keys[number]);
  }
  const Child built = must(original.build());
  const PageRef page = must(store.mem().get_page(built.page, PageHint::None));
  const MutablePage writable = must(store.mem().get_page_mut(page));
  // A rebuild writes the spare bytes as zero, whatever they held.
  writable.buffer.data()[1] = 7;
  writable.buffer.data()[5] = 7;

  // Child 2 lies between keys 20 and 30, so its separator is 25. For child 0 it is 5, below the
  // first key, and for child 5 it is 55, above the last.
  const std::string separator = key_of(shape, 10 * index + 5);
  const Replacement split{child(100), {{separator, child(101)}}};
  BranchPageBuilder rebuilt(tree);
  // The rebuild copies from the original page, so it has to be finished before insert_split
  // changes that page.
  rebuilt.push_page(BranchAccessor(page, shape));
  rebuilt.replace(index, 1, split);
  const Child expected = must(rebuilt.build());
  const PageRef expected_page = must(store.mem().get_page(expected.page, PageHint::None));
  // Bytes past the used length are left out of the comparison.
  const size_t used = BranchAccessor(expected_page, shape).total_length();

  // An ASSERT, so that the edit is not attempted on a page without room for it.
  ASSERT_TRUE(BranchMutator::fits_split(page, shape, store.mem().get_page_size(), split));
  BranchMutator::insert_split(writable, shape, index, split);
  EXPECT_EQ(BranchAccessor(writable, shape).total_length(), used);
  EXPECT_EQ(writable.buffer.bytes().substr(0, used), expected_page.buffer.bytes().substr(0, used));
  must(check_node(writable, shape));
}

constexpr TreeShape TEXT{std::nullopt, std::nullopt, KeyOrder::Text};
constexpr TreeShape NUMBERS{8, 4, KeyOrder::Integers};

INSTANTIATE_TEST_SUITE_P(Shapes, BranchSplit,
                         testing::Values(SplitCase{"TextFirst", TEXT, 0},
                                         SplitCase{"TextMiddle", TEXT, 2},
                                         SplitCase{"TextLast", TEXT, 5},
                                         SplitCase{"NumbersFirst", NUMBERS, 0},
                                         SplitCase{"NumbersLast", NUMBERS, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BranchSplitRoom, AFullBranchIsRebuilt) {
  Disk disk;
  must(open(disk, small_pages()));
  RawStore store(disk);
  const NodeReader tree{&store.mem(), TEXT};
  // The builder borrows the keys while more are added. A deque leaves its elements in place when
  // it grows at the end, where a vector would move them.
  std::deque<std::string> keys;
  BranchPageBuilder builder(tree);
  builder.push_child(child(0));
  // The loop ends with less than 100 bytes free. The 80-byte separator and the 24 bytes of a page
  // number and checksum come to 104, so that split cannot fit, while a one-byte separator still
  // does.
  for (uint32_t number = 1; builder.required_bytes() + 100 <= store.mem().get_page_size();
       ++number) {
    builder.push_key(keys.emplace_back(key_of(TEXT, number * 10)));
    builder.push_child(child(number));
  }
  const PageRef page = must(store.mem().get_page(must(builder.build()).page, PageHint::None));
  const Replacement split{child(100), {{std::string(80, 'k'), child(101)}}};
  EXPECT_FALSE(BranchMutator::fits_split(page, TEXT, store.mem().get_page_size(), split));
  const Replacement small{child(100), {{"k", child(101)}}};
  EXPECT_TRUE(BranchMutator::fits_split(page, TEXT, store.mem().get_page_size(), small));
}

// Text keys are ordered by unsigned bytes, as `Bytes::compare` orders them, across the eight-byte
// words in which they are compared.
TEST(TextOrder, AgreesWithComparingBytes) {
  // The pairs differ just before, at and after the eighth and sixteenth byte. 0x7F against 0x80
  // tells unsigned from signed order, and the explicit length of 4 keeps the zero byte in the key.
  const std::string keys[] = {"",
                              "a",
                              "ab",
                              "abcdefgh",
                              "abcdefgh\x7F",
                              "abcdefgh\x80",
                              "abcdefgi",
                              "abcdefghabcdefgh",
                              "abcdefghabcdefgg",
                              "abcdefghabcdefgh1",
                              std::string("abc\0", 4),
                              "\xC3\xA9t\xC3\xA9",
                              "0000000000123456",
                              "0000000000123457",
                              "0000000001123456"};
  // Comparisons promise a sign and not a size, so -12 and -1 must count as equal.
  const auto sign = [](int order) { return (order > 0) - (order < 0); };
  for (const auto& left : keys) {
    for (const auto& right : keys) {
      EXPECT_EQ(sign(TEXT.compare(left, right)), sign(Bytes(left).compare(right)))
          << left << " against " << right;
    }
  }
}

}  // namespace
}  // namespace zolt::store
