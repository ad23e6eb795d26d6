// A managed host of zoltiolib, in C# 7.2.
//
// The host on a machine is a .NET application that loads zoltiolibx64 and calls its C functions
// through P/Invoke. This one does what examples/flow_host.c does, and more: it starts the library
// up to "Synchronized", runs a flow from its step callback, reads and writes process values, hears
// a change that the server pushes and an HSMS message, registers a model and logs a user in. Each
// step prints one line, and the exit code is 0 only when every step happened.
//
//   mcs -langversion:7.2 -out:Host.exe Host.cs
//   LD_LIBRARY_PATH=build mono Host.exe
//
// `./dev csharp` does this against the stand-in server, which serves the values "oven.temperature"
// (a float, 21.5), "oven.setpoint" (bound to the SET method of the package "Oven") and
// "oven.parts", pushes a setpoint of 180 once the library has registered for changes, and sends
// one HSMS message once the library listens.
//
// The class `Zolt` is the part to copy. Each declaration is the one of zoltiolib.h, and four traps
// lie in them:
//
//  1. Delegates must stay alive. The library keeps only the bare function pointer that the
//     marshaller made for a delegate; once the collector has taken the delegate, the next callback
//     jumps into freed code. Every delegate that is handed over lives in a static field.
//  2. `bool` is one byte. The marshaller's default for `bool` is the 4-byte Win32 BOOL, which reads
//     three bytes that the library never set. Every `bool` result says `UnmanagedType.U1`, and so
//     would every `bool` parameter of a callback (the HSMS status callback has two).
//  3. Texts are UTF-8, both ways. The default for `string` is the system's ANSI code page on
//     Windows. Every text that goes in says `UnmanagedType.LPUTF8Str`; every text that comes out,
//     as a result or as a callback's argument, is an `IntPtr` that `Utf8.Read` decodes.
//  4. Text results must not be freed. The library owns them, and a `string` result or an
//     `out string` makes the marshaller free the pointer it was given, which corrupts the
//     library's heap. They are `IntPtr` (or `out IntPtr`), copied into a managed string at once:
//     each stays valid only until the next text result on the same thread.
//
// And one of the runtime: see the end of `Main`.

using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

static class Utf8 {
  // Copies a NUL-terminated UTF-8 text that the library owns. A null pointer is null.
  public static string Read(IntPtr text) {
    if (text == IntPtr.Zero) return null;
    int length = 0;
    while (Marshal.ReadByte(text, length) != 0) ++length;
    var bytes = new byte[length];
    Marshal.Copy(text, bytes, 0, length);
    return Encoding.UTF8.GetString(bytes);
  }

  // A copy in unmanaged memory, for a text inside a structure; free it with Marshal.FreeHGlobal.
  public static IntPtr Allocate(string text) {
    byte[] bytes = Encoding.UTF8.GetBytes(text);
    IntPtr copy = Marshal.AllocHGlobal(bytes.Length + 1);
    Marshal.Copy(bytes, 0, copy, bytes.Length);
    Marshal.WriteByte(copy, bytes.Length, 0);
    return copy;
  }
}

// The functions of zoltiolib.h that this host uses. All are the platform's C calling convention,
// which on 64-bit Windows and Linux is the only one.
static class Zolt {
  const string Library = "zoltiolibx64";  // zoltiolibx64.dll, or libzoltiolibx64.so
  const UnmanagedType Text = UnmanagedType.LPUTF8Str;

  // A callback's texts are valid until it returns: read them there, and keep no pointer.
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void RequestCallback(IntPtr key, IntPtr value);
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void SysMessageCallback(IntPtr level, IntPtr message);
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void RequestSetCallback(IntPtr group, IntPtr message, IntPtr value,
                                          IntPtr package, IntPtr method, IntPtr property);
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void HsmsMessageCallback(long timestamp, IntPtr direction, uint stream,
                                           uint function, IntPtr jsonData, uint s1, uint s2,
                                           uint s3, uint s4, uint deviceId);
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate int ExecuteStepCallback(IntPtr flow, int stepIndex);
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void FlowFinishedCallback(IntPtr flow, ulong startTime, ulong endTime,
                                            IntPtr report, IntPtr context);
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void ModelUpdateCallback(IntPtr flowKey, IntPtr modelName, IntPtr entries,
                                           uint count);
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void AuthFailureCallback(IntPtr userId, IntPtr reason, int failedAttempts);
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void SessionChangedCallback(IntPtr userId, uint roleLevel, uint changeEvent);

  // FfiModelEntry: two texts that the caller owns for the length of the call.
  [StructLayout(LayoutKind.Sequential)]
  public struct ModelEntry {
    public IntPtr Name;
    public IntPtr Binding;
  }

  [DllImport(Library)] public static extern IntPtr GetVersion();
  [DllImport(Library)] public static extern IntPtr GenerateULID();

  [DllImport(Library)] public static extern void SetRequestCallback(RequestCallback callback);
  [DllImport(Library)] public static extern void SetSysMessageCallback(SysMessageCallback callback);
  [DllImport(Library)]
  public static extern void SetRequestSetCallback(RequestSetCallback callback);
  [DllImport(Library)]
  public static extern void SetHsmsMessageCallback(HsmsMessageCallback callback);
  [DllImport(Library)]
  public static extern void SetExecuteStepCallback(ExecuteStepCallback callback);
  [DllImport(Library)]
  public static extern void SetFlowFinishedCallback(FlowFinishedCallback callback);
  [DllImport(Library)]
  public static extern void SetModelUpdateCallback(ModelUpdateCallback callback);
  [DllImport(Library)]
  public static extern void SetAuthFailureCallback(AuthFailureCallback callback);
  [DllImport(Library)]
  public static extern void SetSessionChangedCallback(SessionChangedCallback callback);

  [DllImport(Library)]
  public static extern int PushPackage([MarshalAs(Text)] string unused,
                                       [MarshalAs(Text)] string repo,
                                       [MarshalAs(Text)] string name,
                                       [MarshalAs(Text)] string spec);
  [DllImport(Library)] public static extern int ActivateGemBroadcast();
  [DllImport(Library)] public static extern int InitZolt([MarshalAs(Text)] string project);
  [DllImport(Library)]
  public static extern int Execute([MarshalAs(Text)] string repository,
                                   [MarshalAs(Text)] string options);
  [DllImport(Library)] public static extern void DisconnectGrpcClient();

  [DllImport(Library)]
  public static extern int PushFlow([MarshalAs(Text)] string unused, [MarshalAs(Text)] string repo,
                                    [MarshalAs(Text)] string name, [MarshalAs(Text)] string spec);
  [DllImport(Library)]
  public static extern int UpdatedFlowStatus([MarshalAs(Text)] string flow, int value,
                                             [MarshalAs(Text)] string caller,
                                             [MarshalAs(Text)] string callerMember);
  [DllImport(Library)] public static extern int GetFlowStatus([MarshalAs(Text)] string flow);
  [DllImport(Library)]
  public static extern int MoveToNextStep([MarshalAs(Text)] string flow,
                                          [MarshalAs(Text)] string currentStep);
  [DllImport(Library)]
  public static extern int StepCallCompleted([MarshalAs(Text)] string flow, int stepIndex);

  [DllImport(Library)]
  public static extern int Get([MarshalAs(Text)] string group, [MarshalAs(Text)] string key,
                               out IntPtr value);
  [DllImport(Library)]
  public static extern int Set([MarshalAs(Text)] string group, [MarshalAs(Text)] string key,
                               [MarshalAs(Text)] string value, int flag);

  [DllImport(Library)]
  public static extern int RegisterModel([MarshalAs(Text)] string flowKey,
                                         [MarshalAs(Text)] string modelName,
                                         ModelEntry[] entries, int count);

  [DllImport(Library)]
  [return: MarshalAs(UnmanagedType.U1)]
  public static extern bool SessionSignup([MarshalAs(Text)] string userId,
                                          [MarshalAs(Text)] string password,
                                          [MarshalAs(Text)] string name, int roleLevel);
  [DllImport(Library)]
  [return: MarshalAs(UnmanagedType.U1)]
  public static extern bool SessionLogin([MarshalAs(Text)] string userId,
                                         [MarshalAs(Text)] string password);
  [DllImport(Library)]
  [return: MarshalAs(UnmanagedType.U1)]
  public static extern bool SessionIsAuthenticated();
  [DllImport(Library)] public static extern IntPtr SessionGetCurrentUserName();
  [DllImport(Library)] public static extern int SessionGetCurrentRole();
  [DllImport(Library)] public static extern void SessionLogout();
}

// What the callbacks tell the main thread. They come on threads of the library.
sealed class Events {
  readonly object gate = new object();
  readonly List<string> items = new List<string>();

  public void Add(string item) {
    lock (gate) {
      items.Add(item);
      Monitor.PulseAll(gate);
    }
  }

  public int Count {
    get {
      lock (gate) return items.Count;
    }
  }

  // Waits up to 30 s for an item that `match` accepts, and returns it, or null.
  public string WaitFor(Func<string, bool> match) {
    DateTime deadline = DateTime.UtcNow.AddSeconds(30);
    lock (gate) {
      while (true) {
        foreach (string item in items) {
          if (match(item)) return item;
        }
        TimeSpan left = deadline - DateTime.UtcNow;
        if (left <= TimeSpan.Zero || !Monitor.Wait(gate, left)) return null;
      }
    }
  }

  public string WaitFor(string item) => WaitFor(candidate => candidate == item);
}

static class Host {
  // The stand-in's env files are those of this project.
  const string Project = "demo";
  // The controller is the part before the last ".". The names are not ASCII on purpose (trap 3).
  const string Flow = "zelle.prüfung";
  static readonly string[] StepNames = { "Laden", "Prüfen", "Entnehmen" };

  static readonly Events Statuses = new Events();
  static readonly Events LogLines = new Events();
  static readonly Events Pushes = new Events();
  static readonly Events HsmsMessages = new Events();
  static readonly Events Steps = new Events();
  static readonly Events Finished = new Events();
  static readonly Events Models = new Events();
  static readonly Events Sessions = new Events();

  // Trap 1: these fields keep the delegates, and with them the library's pointers, alive for the
  // rest of the process.
  static readonly Zolt.RequestCallback OnStatus = (key, value) =>
      Statuses.Add(Utf8.Read(key) + ": " + Utf8.Read(value));
  // Every log line from INFO up, on whichever thread wrote it. The library itself writes those
  // from WARNING up to the standard output, so this host only keeps them; a real one would show
  // them. Return quickly: the writer waits.
  static readonly Zolt.SysMessageCallback OnLog = (level, message) =>
      LogLines.Add(Utf8.Read(level) + " " + Utf8.Read(message));
  // The server asks the host to perform a SET method of its package.
  static readonly Zolt.RequestSetCallback OnSet = (group, message, value, package, method,
                                                   property) =>
      Pushes.Add(Utf8.Read(group) + "." + Utf8.Read(message) + "=" + Utf8.Read(value) + " (" +
                 Utf8.Read(package) + "." + Utf8.Read(method) + ")");
  static readonly Zolt.HsmsMessageCallback OnHsms = (timestamp, direction, stream, function,
                                                     json, s1, s2, s3, s4, device) =>
      HsmsMessages.Add(Utf8.Read(direction) + " S" + stream + "F" + function + " " +
                       Utf8.Read(json));
  // Performs a step: a real host would move the machine here. This one hands the step to the main
  // thread, which moves on; from inside this callback MoveToNextStep is refused, since the library
  // holds the flow's lock until the callback has returned.
  static readonly Zolt.ExecuteStepCallback OnStep = (flow, index) => {
    Steps.Add(Utf8.Read(flow) + "#" + index);
    return 1;  // more than 0: the step has begun well
  };
  static readonly Zolt.FlowFinishedCallback OnFinished = (flow, start, end, report, context) =>
      Finished.Add(Utf8.Read(flow) + " " + Utf8.Read(report));
  static readonly Zolt.ModelUpdateCallback OnModel = (flowKey, modelName, entries, count) => {
    var text = new StringBuilder(Utf8.Read(flowKey) + " " + Utf8.Read(modelName));
    int size = Marshal.SizeOf(typeof(Zolt.ModelEntry));
    for (int i = 0; i < count; ++i) {
      var entry = (Zolt.ModelEntry)Marshal.PtrToStructure(entries + i * size,
                                                          typeof(Zolt.ModelEntry));
      text.Append(" " + Utf8.Read(entry.Name) + "=" + Utf8.Read(entry.Binding));
    }
    Models.Add(text.ToString());
  };
  static readonly Zolt.AuthFailureCallback OnAuthFailure = (user, reason, attempts) =>
      Sessions.Add("failed " + Utf8.Read(user) + ": " + Utf8.Read(reason));
  static readonly Zolt.SessionChangedCallback OnSession = (user, role, change) =>
      Sessions.Add((change == 0 ? "in " : "out ") + Utf8.Read(user) + " " + role);

  static int failures;

  static void Report(string step, bool happened, string detail) {
    if (!happened) ++failures;
    Console.WriteLine("{0,-10} {1}  {2}", step, happened ? "ok    " : "FAILED", detail);
  }

  static void Main() {
    Zolt.SetSysMessageCallback(OnLog);
    Zolt.SetRequestCallback(OnStatus);
    Zolt.SetRequestSetCallback(OnSet);
    Zolt.SetHsmsMessageCallback(OnHsms);
    Zolt.SetExecuteStepCallback(OnStep);
    Zolt.SetFlowFinishedCallback(OnFinished);
    Zolt.SetModelUpdateCallback(OnModel);
    Zolt.SetAuthFailureCallback(OnAuthFailure);
    Zolt.SetSessionChangedCallback(OnSession);
    // Had a delegate been left to the collector, this is where it would go.
    GC.Collect();
    GC.WaitForPendingFinalizers();

    string version = Utf8.Read(Zolt.GetVersion());
    string ulid = Utf8.Read(Zolt.GenerateULID());
    Report("texts", !string.IsNullOrEmpty(version) && ulid != null && ulid.Length == 26,
           "version " + version + ", ULID " + ulid);

    StartUp();
    RunFlow();
    ReadAndWrite();
    HearTheServer();
    RegisterModel();
    LogIn();
    Report("log", LogLines.Count > 0, LogLines.Count + " lines through the log callback");

    Zolt.DisconnectGrpcClient();
    Console.WriteLine(failures == 0 ? "every step happened" : failures + " step(s) FAILED");

    // Mono waits at exit for every thread that ever called into managed code, and the library's
    // threads live as long as the process: returning from Main would wait for ever. So the host
    // flushes what it wrote and ends the process at once. (.NET on Windows does not wait.)
    Console.Out.Flush();
    Exit(failures == 0 ? 0 : 1);
  }

  // The C library's, not zoltiolib's.
  [DllImport("libc", EntryPoint = "_exit")] static extern void Exit(int code);

  static void StartUp() {
    // The host performs the SET method "SetTemperature", to which the server binds a value. The
    // package is kept for the synchronisation, which registers for its changes.
    string package = "{\"get\":null,\"set\":\"[{\\\"NM\\\":\\\"SetTemperature\\\"," +
                     "\\\"AT\\\":0,\\\"DT\\\":11,\\\"PF\\\":0,\\\"PK\\\":[]}]\"}";
    Zolt.PushPackage("", Project, "Oven", package);
    // The synchronisation subscribes to the HSMS broadcast named in the project's env files.
    Zolt.ActivateGemBroadcast();
    int initialised = Zolt.InitZolt(Project);
    int executed = Zolt.Execute(Project, "");
    bool synchronised = Statuses.WaitFor("status: Synchronized") != null;
    Report("start-up", initialised == 0 && executed == 1 && synchronised,
           "InitZolt " + initialised + ", Execute " + executed +
               (synchronised ? ", Synchronized" : ", no Synchronized"));
  }

  // The step callback tells which step is due; this thread plays the machine and moves on.
  static void RunFlow() {
    string spec = "{\"name\":\"" + Flow + "\",\"steps\":[" +
                  "{\"NM\":\"Laden\",\"IDX\":1}," +
                  "{\"NM\":\"Prüfen\",\"IDX\":2,\"PREV\":\"Laden\"}," +
                  "{\"NM\":\"Entnehmen\",\"IDX\":3,\"PREV\":\"Prüfen\"}]}";
    bool ran = Zolt.PushFlow("", Project, Flow, spec) == 1 &&
               Zolt.UpdatedFlowStatus(Flow, 2, "Host", "RunFlow") == 1 &&
               Steps.WaitFor(Flow + "#0") != null;
    for (int step = 0; ran && step < StepNames.Length; ++step) {
      int moved;
      // -200: the callback has returned, but the library has not yet let go of the flow.
      while ((moved = Zolt.MoveToNextStep(Flow, StepNames[step])) == -200) Thread.Sleep(1);
      // The next step's callback ran on this thread, inside MoveToNextStep; -1 after the last.
      bool last = step == StepNames.Length - 1;
      ran = moved == (last ? -1 : 1) && (last || Steps.WaitFor(Flow + "#" + (step + 1)) != null);
      Zolt.StepCallCompleted(Flow, step);
    }
    // About 10 ms after the last step the run ends, on a thread of the library.
    string finished = ran ? Finished.WaitFor(item => item.StartsWith(Flow + " ")) : null;
    bool reported = finished != null && finished.Contains("\"Prüfen\"");
    Report("flow", ran && reported && Zolt.GetFlowStatus(Flow) == 0,
           reported ? "3 steps, finished with a report of them" : "did not finish");
  }

  static void ReadAndWrite() {
    IntPtr text;
    // Trap 4: copied at once, never freed.
    string temperature = Zolt.Get("oven", "temperature", out text) >= 0 ? Utf8.Read(text) : null;
    int written = Zolt.Set("oven", "parts", "1", 0);
    string parts = Zolt.Get("oven", "parts", out text) >= 0 ? Utf8.Read(text) : null;
    Report("values", temperature == "21.5" && written == 1 && parts == "1",
           "oven.temperature " + temperature + ", Set " + written + ", oven.parts " + parts);
  }

  // What the server sends of its own accord, on threads of the library.
  static void HearTheServer() {
    string pushed = Pushes.WaitFor(item => item.StartsWith("oven.setpoint="));
    string hsms = HsmsMessages.WaitFor(item => item.StartsWith("received S6F11 "));
    Report("server", pushed == "oven.setpoint=180 (Oven.SetTemperature)" && hsms != null,
           (pushed ?? "no setpoint") + ", " + (hsms ?? "no HSMS message"));
  }

  static void RegisterModel() {
    string[,] pairs = { { "Temperatur", "oven.temperature" }, { "Teile", "oven.parts" } };
    var entries = new Zolt.ModelEntry[pairs.GetLength(0)];
    try {
      for (int i = 0; i < entries.Length; ++i) {
        entries[i].Name = Utf8.Allocate(pairs[i, 0]);
        entries[i].Binding = Utf8.Allocate(pairs[i, 1]);
      }
      int registered = Zolt.RegisterModel(Flow, "Ofen", entries, entries.Length);
      // The callback came on this thread, before RegisterModel returned.
      string update = Models.WaitFor(item => item.StartsWith(Flow + " Ofen"));
      string expected = Flow + " Ofen Temperatur=oven.temperature Teile=oven.parts";
      Report("model", registered == 1 && update == expected,
             "RegisterModel " + registered + (update != null ? ", " + update : ", no update"));
    } finally {
      foreach (Zolt.ModelEntry entry in entries) {
        Marshal.FreeHGlobal(entry.Name);
        Marshal.FreeHGlobal(entry.Binding);
      }
    }
  }

  static void LogIn() {
    // Trap 3: a password and a name beyond ASCII must arrive as the same bytes every time.
    bool signedUp = Zolt.SessionSignup("operator", "Kennwört-1", "Jürgen Weiß", 2);
    // Trap 2: with a 4-byte bool this false could read as true.
    bool refused = !Zolt.SessionLogin("operator", "Kennwort-1") &&
                   Sessions.WaitFor("failed operator: Invalid Password") != null;
    bool loggedIn = Zolt.SessionLogin("operator", "Kennwört-1") &&
                    Sessions.WaitFor("in operator 2") != null && Zolt.SessionIsAuthenticated();
    string name = Utf8.Read(Zolt.SessionGetCurrentUserName());
    int role = Zolt.SessionGetCurrentRole();
    Zolt.SessionLogout();
    bool loggedOut = !Zolt.SessionIsAuthenticated() && Sessions.WaitFor("out operator 2") != null;
    Report("login",
           signedUp && refused && loggedIn && name == "Jürgen Weiß" && role == 2 && loggedOut,
           "signed up " + signedUp + ", wrong password refused " + refused + ", logged in as " +
               name + " (role " + role + "), logged out " + loggedOut);
  }
}
