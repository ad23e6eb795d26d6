/* zoltiolib: the client runtime of the zolt equipment-automation platform.
 *
 * Threads    Any function may be called from any thread, and from inside any callback. Loading the
 *            library starts nothing. What the library keeps per thread (its return buffer, its last
 *            push error) is released as the thread ends, however it ends, after the thread's
 *            thread_local destructors. A call from a thread's end, a thread_local object's
 *            destructor or a pthread key's, is served as any other, and what it made is released
 *            in a later round of the key destructors: up to PTHREAD_DESTRUCTOR_ITERATIONS rounds
 *            in all, so a call from the last round that a host's keys make leaks what it made. The
 *            main thread's values are released only if it ends by pthread_exit. On Windows, a call
 *            from code that the system runs at a thread's end after the DLL's own (another DLL's
 *            thread detach, a fiber-local destructor) is served, and what it made stays.
 * Ending a   pthread_exit inside a callback ends that thread alone, and so does a cancellation
 * thread     (pthread_cancel) acted on at a cancellation point inside a callback: the library gives
 *            back on the way what the thread held (the callback's turn, a turn lent to it, a flow's
 *            execution lock), the calls that a blocking call of that thread held back are dropped,
 *            and the other threads are served as before. No function is declared noexcept, since
 *            that unwind passes through them; nothing else leaves them. A cancellation that comes
 *            at a cancellation point of the library's own is not supported: a host that cancels
 *            threads blocks cancellation around its calls (pthread_setcancelstate). On a thread of
 *            the library, ending it ends the work that the thread was doing. In the DLL,
 *            ExitThread or TerminateThread inside a callback does not unwind: what the call held
 *            stays held, so every later call of that callback's kind, and its setter, waits for
 *            ever. Return from a callback instead.
 * Texts in   NUL-terminated UTF-8, copied during the call. Null is the empty text; invalid bytes
 *            become U+FFFD.
 * Texts out  Owned by the library and never freed by the host. One stays valid until the next text
 *            result on the same thread. A text that holds a NUL comes as a null pointer. A null
 *            out-pointer is skipped.
 * Codes      Each function has its own; negative is failure. `bool` is one byte.
 * Faults     An exception inside a function, such as memory that runs out in the library's own
 *            code, ends the call and never the process, and nothing unwinds into the host but a
 *            thread's end (above). A thread's first call that cannot arrange the release of what it
 *            keeps fails in the same way. The function logs one ERROR line, "NAME failed: REASON",
 *            and returns null for a text, "[]" from SessionGetUsers, false for a bool, and -1 for
 *            a number, except: 0 from those whose failure is 0 (IsPageExists, IsPageRegistryReady,
 *            IsPageExistsFromDB, ReleaseController, RegisterModel, GetModelDefinition,
 *            PreloadModelBindings) and from those that always return 0 (ActivateGemBroadcast, the
 *            HSMS subscriptions, Start- and StopNotificationServer,
 * AutoCallGetMethods); -4 from SendLocalMessage and the alarm and alert reports; -7 from
 * PushMessage, whose last push error then gives the reason, as PushRepo's does; null and -304 in
 * `*out` from DocumentCatchTable. A job on a library thread ends the same way, with one ERROR line,
 *            "JOB job failed: REASON", and leaves its state as a failure would: a synchronisation
 *            tells "Failed", and the next "Executed" synchronises again. A callback held back
 *            during a blocking call (see Callbacks) that cannot be made is dropped with the line
 *            "held call job failed: REASON"; those after it are made. A store that cannot be
 *            closed is left as its last commit left it, and repaired when it is next opened. The
 *            start of the dependencies (OpenSSL, curl, gRPC), by the first call that needs them,
 *            is tried once: when it fails, that call fails, and so does every later call that
 *            needs them, with "NAME failed: the library's start failed before (REASON), and gRPC
 *            cannot be started again"; the others go on, and so do the log's lines to the console
 *            and the log callback. gRPC and OpenSSL end the process themselves when their own
 *            allocations fail, which the library cannot prevent.
 * Ending     The host may end at any moment, whatever the library is doing: return from main, call
 *            exit on any thread, or call it from inside any callback. The library keeps what its
 *            threads use alive until the process is gone: its threads simply stop where they are,
 *            and its one exit handler waits for them at most half a second. What they had not done
 * yet is lost: log lines not yet in their files, reports, audit records and events not yet sent,
 * and what a function that had not returned was changing. A call made from the host's own exit
 * handlers, an atexit function or the destructor of a static object, is answered as well. On
 * Linux those registered before the host's first call of the library (as every static object
 * is) run after the library's own handler, when every other thread that touches the server is
 * stopped there for good, perhaps inside a blocking call or a callback. Such a call reaches no
 * server; it waits for what those threads hold at most about a second, all such calls together,
 * and then gives its failure (-4 from SendLocalMessage, -1 from UpdatedEvent), or does what needs
 * nothing held: InitZolt still sets up the log, DisconnectGrpcClient still asks the streams to
 * stop, and a log line whose callback is in use is lost. On Windows, and for a handler registered
 * once the library has started, every thread still runs, and the call is served as from any
 * thread. Unloading is not supported: the library
 * stays loaded until the process ends (on Linux dlclose leaves it mapped, and the DLL pins itself),
 * so a host may unload it and go on, or end, as if it had not.
 * Forking    A child forked while other threads of the host or the library were working has only
 *            the thread that forked, and what the others held at that moment stays held in it. Such
 *            a child may make only async-signal-safe calls, and two of the library's: it may end
 *            at any moment of its parent's work (exit, or a return from main), which then comes at
 *            once, since the exit handler waits for none of the parent's threads; and it may save
 *            pages with DocumentSavePageFile, which takes turns with the saves of its parent and of
 *            other processes as any save does. The lock that a save holds is the saving process's
 *            alone: a child closes its copies of the descriptors that hold one as it begins, so
 *            that a child never holds up its parent's saves, nor they its own beyond the save that
 *            held the lock. Any other function may wait in such a child for what the parent's
 *            threads held, and so may the line that a save logs when it fails or warns. This holds
 *            for fork, whose handlers the library registers with pthread_atfork; the child of
 *            vfork or posix_spawn only runs a program.
 */
#ifndef ZOLTIOLIB_H
#define ZOLTIOLIB_H

#include <stdbool.h>
#include <stdint.h>

#ifdef _WIN32
#define ZOLT_API
#else
#define ZOLT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- General ------------------------------------------------------------------------------- */

/* "1.1.80". windows.h declares a GetVersion of the system's, which this one cannot stand beside:
 * a Windows host that includes windows.h first finds this one with GetProcAddress. */
#if !defined(_WIN32) || !defined(_WINBASE_)
ZOLT_API const char* GetVersion(void);
#endif
/* A new ULID of 26 characters. */
ZOLT_API const char* GenerateULID(void);
/* Sets `*pointer` to null and frees nothing. */
ZOLT_API void FreeBytes(void** pointer);
/* Does nothing. */
ZOLT_API void ForceGC(void);

/* ---- Callbacks ----------------------------------------------------------------------------- */

/* A callback runs on the thread that raised its event, and its texts are valid until it returns
 * (a NUL inside one comes as "?"). Calls of one kind take turns: a thread waits while another is
 * inside a call of that kind, and its setter waits for a call in progress, so the old function is
 * never called after the setter returns. Kinds run in parallel, and each kind keeps the order in
 * which its calls were raised, but for a call lent a turn to close a circle (below): that one is
 * made at once, before the calls of its kind that were already waiting for their turn. Events of
 * one flow raised on two threads at once may come in either order. A setter takes null to
 * unregister. A callback may call any function: its own setter, one
 * that causes a nested call, and one that causes another kind or calls its setter while on another
 * thread a callback of that kind does the same the other way round. Only a wait that would close
 * such a circle is not made: the callback in progress on the other thread, which waits for this
 * one, stays parked inside the library, and this thread makes its call at once, within that turn.
 * So nothing is held back or refused, and no two calls of one kind run at once, but the parked call
 * is still in progress: a host that holds a lock of its own across a library call made inside a
 * callback, or a callback that waits for another thread which is itself calling the library, can
 * wait for ever, and no library can see that circle. Blocking calls to the server take turns, and
 * the callbacks that one causes (its log lines) reach the host once the call is over; so a callback
 * may make one, which waits for its turn. Return quickly. */

/* The status channel: `key` is "status" and `value` is "Executed", "Synchronized", "Failed" or
 * "Shutdown". Called on a thread of the library. */
typedef void (*RequestCallback)(const char* key, const char* value);
ZOLT_API void SetRequestCallback(RequestCallback callback);

/* Every log line that ZOLT_LOG lets through (from INFO up by default), and the line of a GET method
 * found by ActiveGetMethod at any level, on the thread that wrote it;
 * `level` is "TRACE", "DEBUG", "INFO", "WARNING" or "ERROR". Every control character of a line
 * comes escaped (see NewLogger), and a text or list that a line quotes shows every format
 * character, line or paragraph separator and unassigned code point as \u{hex} as well, so that one
 * line stays one line; other callbacks get their texts as they are. A line
 * written on the thread of this callback while it runs, also by a callback that it causes, goes to
 * the console (from WARN up) and the application log (from INFO up) like any other, but is not
 * passed to this callback again. It runs in
 * the middle of other operations, the heartbeat's "Shutdown" among them: return quickly and wait
 * for no other thread. */
typedef void (*SysMessageCallback)(const char* level, const char* message);
ZOLT_API void SetSysMessageCallback(SysMessageCallback callback);

/* A value that was read does not exist. Called on the reading thread. */
typedef void (*KeyNotFoundCallback)(const char* group, const char* message);
ZOLT_API void SetKeyNotFoundCallback(KeyNotFoundCallback callback);

/* A package's GET method is due. Called on the thread of the automatic GET calls. */
typedef void (*RequestGetCallback)(const char* group, const char* message, const char* package,
                                   const char* method, const char* property);
ZOLT_API void SetRequestGetCallback(RequestGetCallback callback);

/* A value was written: by `Set`, on its thread, or by the server, on the notification server's. */
typedef void (*RequestSetCallback)(const char* group, const char* message, const char* value,
                                   const char* package, const char* method, const char* property);
ZOLT_API void SetRequestSetCallback(RequestSetCallback callback);

/* Perform a step, counted from 0; return more than 0 for success. Called on a flow thread, or on
 * the thread of the export that started the step. */
typedef int32_t (*ExecuteStepCallback)(const char* flow, int32_t step_index);
ZOLT_API void SetExecuteStepCallback(ExecuteStepCallback callback);

/* A flow was stopped (`kind` 1, `status_code` 3), canceled (2, 4) or failed (3, 5). The three flow
 * callbacks run on the thread that made the change. Times are milliseconds since the Unix epoch,
 * `report` is the per-step JSON of docs/flows.md, whose watcher values are read as it is made, and
 * `context` is the two caller texts, joined by ".", of the `UpdatedFlowStatus`, `AbortController`
 * or `LockController` that made the change; it is empty for a change that another function or a
 * run made, wherever it comes and whatever ran on that thread before. */
typedef void (*FlowIssueCallback)(const char* flow, uint64_t timestamp, int32_t kind,
                                  const char* report, int32_t status_code, const char* context);
ZOLT_API void SetFlowIssueCallback(FlowIssueCallback callback);

/* A flow began to execute; `status_code` is 2. */
typedef void (*FlowOccuredCallback)(const char* flow, uint64_t timestamp, int32_t status_code,
                                    const char* context);
ZOLT_API void SetFlowOccuredCallback(FlowOccuredCallback callback);

/* A run ended. */
typedef void (*FlowFinishedCallback)(const char* flow, uint64_t start_time, uint64_t end_time,
                                     const char* report, const char* context);
ZOLT_API void SetFlowFinishedCallback(FlowFinishedCallback callback);

/* A login failed: `reason` is "Non-existent User" or "Invalid Password", `failed_attempts` the
 * failures in a row. Called on the thread of `SessionLogin`. */
typedef void (*AuthFailureCallback)(const char* user_id, const char* reason,
                                    int32_t failed_attempts);
ZOLT_API void SetAuthFailureCallback(AuthFailureCallback callback);

/* A user logged in (`event` 0) or out (1). Called on the thread of that export. */
typedef void (*SessionChangedCallback)(const char* user_id, uint32_t role_level, uint32_t event);
ZOLT_API void SetSessionChangedCallback(SessionChangedCallback callback);

/* The three HSMS callbacks serve the subscriptions that synchronisation opens, on one of the two
 * HSMS threads, which every subscription shares (see `HSMSSubscribeEvents`): return quickly.
 * `metadata` is a JSON object. */
typedef void (*HsmsEventCallback)(int64_t timestamp, const char* event_type,
                                  const char* description, const char* metadata);
ZOLT_API void SetHsmsEventCallback(HsmsEventCallback callback);
typedef void (*HsmsStatusCallback)(int64_t timestamp, const char* connection_state,
                                   const char* application_state, bool is_connected, bool is_online,
                                   uint32_t device_id, const char* address);
ZOLT_API void SetHsmsStatusCallback(HsmsStatusCallback callback);
typedef void (*HsmsMessageCallback)(int64_t timestamp, const char* direction, uint32_t stream,
                                    uint32_t function, const char* json_data, uint32_t s1,
                                    uint32_t s2, uint32_t s3, uint32_t s4, uint32_t device_id);
ZOLT_API void SetHsmsMessageCallback(HsmsMessageCallback callback);

/* These three are kept but never called. */
typedef void (*RequestLibCallback)(void);
ZOLT_API void SetRequestLibCallback(RequestLibCallback callback);
typedef void (*RequestSecsCallback)(void);
ZOLT_API void SetRequestSecsCallback(RequestSecsCallback callback);
typedef void (*SessionTimeoutCallback)(void);
ZOLT_API void SetSessionTimeoutCallback(SessionTimeoutCallback callback);

/* ---- Logs ---------------------------------------------------------------------------------- */

/* The first successful call, which `InitZolt` also makes, starts the application log in
 * AppData\Local\zolt\logs\app\<name> under USERPROFILE, else HOME. The variable ZOLT_LOG, read
 * then, holds the lowest level logged: "trace", "debug", "info" (the default), "warn", "error" or
 * "off", in any case. Any other word is taken as "info", and a WARNING line says so on the console
 * and in the application log. The application log takes what passes from INFO up, the console
 * from WARN up, and the host's log callback all of it. The three numbers are unused. The
 * diagnostic lines beginning "[zoltiolibx64::DIAG] ", which tell how the set-up went, go to
 * standard error whatever ZOLT_LOG says. On the console, on standard error and at the host's log
 * callback, every control character of a line (below 0x20, DEL, and U+0080 to U+009F) shows as
 * \n, \r, \t, \0 or \u{hex}, so that a text from the host or the server can neither end the line
 * and begin one of its own nor drive a terminal; the application log keeps the text as it came,
 * in JSON.
 *
 * The library reads and appends only to regular files (on Windows, files on a disk). A FIFO, a
 * device, a socket, NUL, CON, COM1 or a named pipe at one of its paths, or a link to one, is
 * refused at once and never waited on: the application log's file then takes no lines (a DIAG line
 * says why), a logger's line is lost, and the page list, audit.key, project.env and documents
 * count as unreadable, each with its own error line. A link to a regular file is followed. The
 * first line that a logger with a folder cannot write, for this or any reason, is reported in an
 * ERROR line, once until the logger is registered again.
 *
 * A logger, project or flow name that starts with "/" or "\", or has a component that Windows or
 * Linux cannot hold as a file's name, counts as a folder that cannot be created, on every system,
 * so that a host tested on one meets no surprise on the other. Such a component holds one of
 * < > : " | ? * or a control below 0x20 (TAB too), has more than 255 bytes of UTF-8, ends in a dot
 * or a blank (".." too, and "name." or "name ", which Windows would cut to "name") or is a name
 * that Windows keeps for a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9, LPT0 to
 * LPT9, COM¹, COM², COM³, LPT¹, LPT², LPT³, in any case, with or without an extension). A
 * project's databases and env files need its name to be one such component of at most 247 bytes,
 * so that "<project>_auth.db" fits too. Returns 0, or -26 when the folder cannot be created.
 */
ZOLT_API int32_t NewLogger(const char* name, int32_t max_size, int32_t max_backups,
                           int32_t max_age);
/* A logger whose lines go to hourly CSV files named "<hour>.<name>.log" in `folder`, which the host
 * names whole. Returns 0, or -26 as above, and also when the name has a "/" or "\" or more than
 * 237 bytes, since a file's name holds it. */
ZOLT_API int32_t NewLoggerWithPath(const char* name, const char* folder);
/* Each writes a line to the logger's file or, when it has no folder, logs it as the library's own
 * lines are logged (above): a debug line then reaches only the host, and only when ZOLT_LOG is
 * "debug" or "trace". An unknown logger is ignored. */
ZOLT_API void WriteLog(const char* logger, const char* text);
ZOLT_API void WriteErrorLog(const char* logger, const char* text);
ZOLT_API void WriteWarningLog(const char* logger, const char* text);
ZOLT_API void WriteDebugLog(const char* logger, const char* text);
/* Always logged as the library's own lines are, folder or not. `level`: 1 error, 2 warning,
 * 3 debug, otherwise info. */
ZOLT_API void WriteJsonLog(const char* logger, int32_t level, const char* text, const char* json);
/* Appends a row to the flow's daily CSV log. */
ZOLT_API void WriteFlowLog(const char* flow, const char* step_info, const char* message);

/* ---- Diagnostics --------------------------------------------------------------------------- */

/* Creates the profile folder and sets a flag. Returns 1, or -1 when it cannot be created. */
ZOLT_API int32_t EnableProfiling(void);
ZOLT_API void DisableProfiling(void);
/* Logs and returns the process's memory counters. */
ZOLT_API const char* LogMemoryUsage(void);
/* A JSON object with the sizes of the library's registries. Returns its length in bytes. */
ZOLT_API int32_t GetGlobalStateReport(char** out);

/* ---- Start-up and the server link ---------------------------------------------------------- */

/* A host calls `SetHost` (optional), `InitZolt` and `Execute`, and then hears through its request
 * callback, under the key "status" and on threads of the library:
 *   "Executed"      the server has started the project; once per `SetHost`
 *   "Synchronized"  after it, the library holds the server's values and serves its changes
 *   "Failed"        the synchronisation after "Executed" failed; it may come twice for one run
 *   "Shutdown"      the heartbeat has lost the server of the synchronisation's address,
 *                   whatever `InitZolt` or `SetHost` has connected since: once per loss when no
 *                   beat has come for 3 s, and besides at every start of the beat stream that
 *                   fails, which is tried again about every 1.5 s while the server refuses it or
 *                   is down
 * After `DisconnectGrpcClient` has returned, nothing more of the link it ended is told, also what
 * was decided before and waited behind another callback. `InitZolt` ends the synchronisation under
 * way, which then says "Failed".
 * docs/startup.md tells the synchronisation step by step.
 * Functions that block on the server take turns, and a call has no time limit once it is on its
 * way, but for `Execute`'s health probes, which share its 30 s: a server that answers after
 * minutes is still heard. The connections that they make for it are given up after 30 s, those of
 * one call's attempts together. Only `DisconnectGrpcClient` ends a call before the server answers
 * it, and the connection attempts and pauses of such functions. `InitZolt` takes its turn like any
 * other: it waits for a call under way on another thread, and ends none. All of them, and
 * `DisconnectGrpcClient`, may be called from inside any callback. */

/* Stores the address to which the synchronisation connects, with "http://" in front unless it
 * begins with that or "https://". There is no TLS: an "https://" address fails to connect. Lets the
 * next "Executed" reach the host. Returns 1, or -1 for an empty address. */
ZOLT_API int32_t SetHost(const char* address);
/* Stores `host` unchanged, for the synchronisation, which adds "http://" when it has no scheme and
 * takes http://127.0.0.1:50000 for an empty one. Opens the local group of `keys`, unless they are
 * empty. Returns 1,
 * or -35 and stores nothing for a host that is not empty and holds neither "localhost" nor
 * "127.0.0.1". */
ZOLT_API int32_t Init(const char* host, const char* keys);
/* `SetHost`, whose failure gives -35, and then `Init`. What `SetHost` stored stays when `Init`
 * refuses the host. */
ZOLT_API int32_t InitDictionary(const char* host, const char* keys);
/* Only logs. Returns 1. */
ZOLT_API int32_t InitEcho(const char* host);

/* Starts the log, opens the server's shared memory, connects to http://127.0.0.1:50000 (whatever
 * `SetHost` stored) and opens the user database. Blocks for about 30 s when the server is absent
 * or never answers: its 30 attempts, 1 s apart, share those 30 s, unless `DisconnectGrpcClient`
 * ends them. Its lines number the attempts ("Waiting for gRPC server... (5s)" after the 5th), or
 * tell the whole seconds that have passed when those are more. Returns -40 when the log cannot be
 * set up, and otherwise 0: the other steps only warn. */
ZOLT_API int32_t InitZolt(const char* project);
/* Waits for a healthy server and opens its status stream, in up to 30 cycles 1 s apart, which
 * share 30 s from the first: each health probe (its connection, when it makes one, and its call)
 * and each wait for the stream gets what is left of them, so a server that takes connections and
 * never answers holds it for about 30 s; a probe that must first wait for another thread's
 * blocking call to end waits for it as every blocking call does, and then has what is left. Its
 * lines number the cycles, or tell the whole seconds that have passed when those are more. Runs
 * `InitZolt(repository)` first if that was never called. `options` is only logged.
 *     1  the stream has been opened, by this call or an earlier one
 *   -50  another `Execute` is running
 *   -51  `InitZolt` failed
 *   -52  the server was never healthy
 *   -53  the stream never opened; the library goes on trying until `DisconnectGrpcClient`
 *   -54  `repository` is empty */
ZOLT_API int32_t Execute(const char* repository, const char* options);
/* Stops the status stream and the heartbeat, drops the connection and the kept model bindings,
 * and lets `Execute` run again after a `SetHost` or `InitZolt`. Returns at once, whatever the
 * server does, and does not wait for a callback that is under way. It ends every blocking call
 * that began before it, on any thread: the host's, a flow's own (such as the "Occurred" event of a
 * first step) and the synchronisation's, also `RegisterNotificationEndpoint`, which takes no turn.
 * A call that waits for the server's answer is cancelled, a connection attempt or a pause between
 * attempts stops, and a call that waits for its turn gets it and fails before it reaches the
 * server. Each returns at once what it returns for a lost connection, never success, with the
 * reason "the link that it was made on was ended by DisconnectGrpcClient" in its log line, and is
 * not tried again; the server may have taken a cancelled call. Their turns come free, so that an
 * `InitZolt` afterwards connects anew at once. Flow status changes and step ends that still wait
 * for the server's answer are left 5 s to end on their connection, as they are when `InitZolt`
 * connects anew, and are then given up and logged as lost with it; a flow's later reports wait for
 * them that long at most, so that the server has them in their order unless it takes longer than
 * that over one. Audit records already made, sent or not, still go to the server over the
 * connection of their event. */
ZOLT_API void DisconnectGrpcClient(void);
/* Hands a free text to the server and waits for its answer. Returns the text's length in bytes, or
 * -4 when it was refused or not delivered. */
ZOLT_API int32_t SendLocalMessage(const char* message);
/* Deprecated: logs a warning and returns -1. */
ZOLT_API int32_t ConnectToNamedPipe(void);
/* Deprecated: logs a warning and does nothing else. */
ZOLT_API void DisconnectZoltNamedPipe(void);

/* ---- Pipes, local messages and publishing -------------------------------------------------- */

/* Reports a task event to the server with the time of the call in nanoseconds; a field that is
 * empty or 0 is left out. Blocks while other blocking calls take their turn. Up to three attempts:
 * the first over the shared connection, the others 200 and 400 ms later over fresh connections,
 * made only when the server cannot be reached or the call ends with code 14 or 2. Returns 0, or -1
 * (logged) when the project is not set, the server refused the event, or it was not delivered. */
ZOLT_API int32_t UpdatedEvent(const char* task_id, const char* category, int32_t status,
                              const char* details);
/* Creates a Gantt-chart event on the server's REST interface: the server address with ":50000"
 * replaced by ":8000". Empty `event_type`, `color` and `bg_color` become "task", "#3b82f6" and
 * "#dbeafe". A name such as "press.load - mine" belongs to the current run of the flow before its
 * first " - ". Times are milliseconds since the Unix epoch. Blocks for at most 5 s; runs beside
 * other calls. Returns 0 when the server accepted it (its id is not handed out), or -1 when no
 * server address is set, nothing answered, the status was not 2xx or the id given is negative. */
ZOLT_API int32_t GantEventRegistryFunc(const char* name, int64_t start, int64_t end,
                                       int32_t progress, const char* event_type, const char* color,
                                       const char* bg_color);
/* Posts {"directory": root, "version": version} to http://127.0.0.1:8000/api/v1/push, whatever
 * `SetHost` stored, within 30 s. `unused` is ignored. Returns 1; -1 when the server answered with a
 * status outside 2xx; -2 when nothing answered. Sets the thread's last push error
 * (`GetLastPushError`): empty, "Push API returned STATUS: BODY" or "Failed to connect to zolt
 * service: ...". */
ZOLT_API int32_t PushRepo(const char* root, const char* unused, const char* version);
/* The "version" that http://127.0.0.1:8000/api/v1/version/REPOSITORY gives, with every byte of
 * the name outside A-Z a-z 0-9 "-._~" percent-encoded, within 30 s. "v0.0.0" when there is no such
 * text in a 2xx answer, and for the names "." and "..", which are not sent. Null when the version
 * holds a NUL. Logs nothing. */
ZOLT_API const char* GetRepoVersion(const char* repository);

/* ---- Flows and steps ----------------------------------------------------------------------- */

/* docs/flows.md tells the whole story. A flow lives only in the process: after a start every flow
 * must be pushed again, and begins Idle. These work with no `InitZolt` and no server; reports that
 * cannot reach the server are only logged. Each may be called from any thread and from inside any
 * callback, also the step callback. A step is recorded, and tells the server of itself, before it
 * waits for its turn of the step callback, so that a busy callback holds up no other flow's
 * reports; one whose run ended, or whose flow stopped executing, meanwhile answers -1 without a
 * call.
 *
 * Status codes: 0 idle, 1 initialization, 2 executing, 3 stopped, 4 canceled, 5 failed, 6 success.
 * A flow's controller is the part of its name before the last "."; a name without "." has none.
 * Steps are counted from 0, except in `ActiveStep` and in the step that the two alarm-setting
 * reports send to the server, which count from 1. */

/* Stores the flow `spec` ({"name", "steps": [{"NM", "IDX", "PREV", "TIMEOUT", ...}]}) under `name`,
 * Idle, replacing a flow of that name whatever its status; the run of the flow replaced ends, and
 * nothing of it is done afterwards. The server hears nothing of the push. `unused` is ignored;
 * `repo` is kept for the server. Returns 1, or -44 for a spec over 1 MiB or one that is not a
 * flow. */
ZOLT_API int32_t PushFlow(const char* unused, const char* repo, const char* name, const char* spec);
/* Asks for a status by its code (any other code means idle). Executing starts a run at the first
 * step without `PREV`, whose step callback comes on a flow thread; executing an executing flow
 * ends its run and starts another. `caller` and `caller_member`, joined by ".", are the context
 * text of the flow callbacks that this change causes. Returns:
 *      1  done, also when the flow had that status already
 *     -4  no such flow
 *   -102  the status may not follow the current one
 *   -200  another flow of the controller is executing
 *   -201  the controller is locked */
ZOLT_API int32_t UpdatedFlowStatus(const char* flow, int32_t value, const char* caller,
                                   const char* caller_member);
/* The status code, or -4 for an unknown flow. Logs nothing. */
ZOLT_API int32_t GetFlowStatus(const char* flow);
/* Whether any flow is executing. Logs nothing. */
ZOLT_API bool GetControlStatus(void);
/* Cancels every executing flow of `controller`, and returns how many. */
ZOLT_API int32_t AbortController(const char* controller, const char* caller,
                                 const char* caller_member);
/* Locks `controller` against starts, then cancels its executing flows; returns how many. */
ZOLT_API int32_t LockController(const char* controller, const char* caller,
                                const char* caller_member);
/* Returns 1 when the controller was locked and is now free, else 0. */
ZOLT_API int32_t ReleaseController(const char* controller, const char* caller,
                                   const char* caller_member);
/* Ends the flow's run at once and sets it idle, without telling the server; the flow-finished
 * callback comes on this thread with equal start and end. Returns 1, also for an unknown flow. */
ZOLT_API int32_t CompleteFlow(const char* flow);
/* Forgets every flow of every repository, and ends their runs; `repo` is only logged. The server
 * hears nothing of it. Returns 1. */
ZOLT_API int32_t ClearFlow(const char* repo);
/* Only logs. Returns 1 for a known flow, else -1. */
ZOLT_API int32_t InitInnerFlow(const char* repo, const char* flow, int32_t size);

/* The three step-control functions run the step, with its callback, on this thread under the
 * flow's execution lock, which a run's first step and a repeated step also hold; a name of no flow
 * has no lock and costs nothing to keep. While it is held,
 * also by this very thread (from inside the step callback), they return -200 at once. Otherwise
 * they return the step callback's result, or:
 *      1  the step is executing already, or has been moved on from, and was not run
 *     -1  no step at that index, the flow is not executing, or no step callback is registered
 *     -2  no such flow */
ZOLT_API int32_t ExecuteStep(const char* flow, int32_t step_index);
/* Closes the step named `current_step` and runs the next: the first step whose `PREV` names it,
 * else the one after it. After the last step it returns -1, and about 10 ms later the flow becomes
 * idle and the flow-finished callback comes on a flow thread. Call it after the step callback has
 * returned: from inside that callback it gets -200 and changes nothing. A move acts on the run that
 * the flow has when it is called: when that run ends while the move waits for the server (another
 * start, a push, a clear), the move changes nothing, tells the server nothing and returns -1; after
 * a stop it still closes its step, and returns -1. */
ZOLT_API int32_t MoveToNextStep(const char* flow, const char* current_step);
/* Runs the first step named `target_step`; -3 when there is none. */
ZOLT_API int32_t MoveToStep(const char* flow, const char* target_step);
/* Tells that the step callback of a step has returned. When the step was not moved on from and the
 * flow is executing, the step runs again 100 ms later on a flow thread. Returns 1, or -1 for a null
 * flow. Never waits for the execution lock. */
ZOLT_API int32_t StepCallCompleted(const char* flow, int32_t step_index);
/* `code` 0 idle and 1 running are only logged; 2 success sets the step's Gantt bar to 100 %, then
 * moves the flow's cursor on, and past the last step ends the run and makes the flow idle. When the
 * run has ended while the bar was updated (another start, a push, a clear), nothing changes.
 * Returns 1, -4 for an unknown flow, or -1 for an index below 0 or above the number of steps. */
ZOLT_API int32_t SetStepStatus(const char* flow, int32_t step_index, int32_t code);
/* Sets the flow's cursor to any index. Returns 1, or -4 for an unknown flow. */
ZOLT_API int32_t UpdatedFlowStep(const char* flow, int32_t step_index);
/* `value` 2 moves the cursor on by one, wrapping to 0 past one beyond the last step. Returns 1
 * when the flow has a step named `step`, else -1. */
ZOLT_API int32_t UpdatedStepStatus(const char* flow, const char* step, int32_t value);
/* The cursor plus 1; 0 while the flow is initializing, -4 for an unknown flow. Logs nothing. */
ZOLT_API int32_t ActiveStep(const char* flow);

/* The alarm and alert reports wait for the server, and return 1 when it took the report, or -4
 * when it refused it, it was lost, or the code is invalid. */
/* Stops the flow (whatever the report's outcome), then reports the alarm: a positive code sets
 * it, -9999 clears all of the step's alarms, another negative code clears its opposite; 0 is
 * invalid. */
ZOLT_API int32_t NotifyStepAlarm(const char* flow, int32_t step_index, const char* step_name,
                                 int32_t alarm_code);
/* The same, for a positive code only. */
ZOLT_API int32_t NotifyStepAlarmSet(const char* flow, int32_t step_index, const char* step_name,
                                    int32_t alarm_code);
ZOLT_API int32_t NotifyStepAlarmClearAll(const char* flow, int32_t step_index,
                                         const char* step_name);
/* Clears the alarm `alarm_code`, which must be positive. */
ZOLT_API int32_t NotifyStepAlarmClearSpecific(const char* flow, int32_t step_index,
                                              const char* step_name, int32_t alarm_code);
/* Also writes the alert into the flow's log. */
ZOLT_API int32_t NotifyStepAlert(const char* flow, int32_t step_index, const char* step_name,
                                 const char* message);

/* ---- Process values ------------------------------------------------------------------------ */

/* A value is a message of a group ("group.message"), whose bytes lie in the server's shared memory
 * at the place that the synchronisation brought (docs/values.md). Names are compared exactly. The
 * value functions never call the server, except to resolve a model key ("@model.entry"), and work
 * from inside any callback. */

/* Opens the server's shared memory "Local\zolt.shm" read-write, whatever `name` is, and replaces
 * the view that was open. Returns 1, or -1 when the memory does not exist or cannot be mapped; an
 * open view then stays. */
ZOLT_API int32_t OpenSharedMemoryMap(const char* name);
/* Only the server creates the memory: logs the refusal and returns -1. */
ZOLT_API int32_t CreateMemory(const char* name, int32_t size);
/* Adds or replaces a message of a group that the synchronisation made. No test is made of the
 * numbers here: each access tests them. Returns 1, or -1 when the group does not exist. */
ZOLT_API int32_t AddMessageToGroup(const char* group, const char* message, int32_t offset,
                                   int32_t length, int32_t datatype, int32_t enum_id, int32_t flags,
                                   const char* property);
/* The group names joined with ",", in no order. Returns the text's length. */
ZOLT_API int32_t GetGroups(char** out);
/* The message names, joined with ",", of the group that is named so without regard to ASCII case.
 * Returns the text's length, or -2 when no group matches. */
ZOLT_API int32_t Getentry(const char* group, char** out);
/* The group's messages as a JSON array of {"key","offset","length","datatype","enum_id","flags",
 * "set_rule_exists","property"}. Returns the text's length, or -2 for an unknown group. */
ZOLT_API int32_t GetEntriesMetadata(const char* group, char** out);

/* The value as text (docs/values.md). `key` is a message of `group`, or a model key: "@entry" with
 * the model as `group`, or "@model.entry" with any group, which may wait for the server once.
 * Returns the text's length, -2 when the value does not exist, or -1 when it cannot be read (an
 * enum position without its item, a place outside the memory, no memory open). A missing value is
 * told to the key-not-found callback, on this thread, before -2 is returned (unless a callback
 * holds it back, see Callbacks); a read of the same value inside that callback gives -2 without a
 * second call. */
ZOLT_API int32_t Get(const char* group, const char* key, char** out);
/* `Get` of a plain message, which logs the value at INFO or the failure at ERROR. Every failure
 * gives -1. */
ZOLT_API int32_t GetFunc(const char* group, const char* message, char** out);
/* The message's whole data type code, or -2 for an unknown value. */
ZOLT_API int32_t GetMessageDataType(const char* group, const char* message);
/* The code's low 8 bits when they are 1 to 18, else 0; -2 for an unknown value. */
ZOLT_API int32_t Type(const char* group, const char* message);
/* Hands back `message` itself and returns its length. Looks nothing up. */
ZOLT_API int32_t GetMessageName(const char* group, const char* message, char** out);
/* The property text that the server gave the value. Returns its length, or -2 for an unknown
 * value. `GetProperty` is the same function. */
ZOLT_API int32_t GetMessageProperty(const char* group, const char* message, char** out);
ZOLT_API int32_t GetProperty(const char* group, const char* message, char** out);
/* The item texts of an enum value's enumeration joined with ",". Returns the text's length; 0 with
 * the empty text, after a warning, for a value that does not exist or is no enum. */
ZOLT_API int32_t GetEnumItemArrayText(const char* group, const char* message, char** out);

/* Writes the value from text (docs/values.md), with the keys of `Get`. A value that the server
 * guards with a set rule is not written here: the server is asked to, and waited for. After a
 * success, a package SET method bound to the value that was written is told to the request-set
 * callback, on this thread, with that value's group and message. `flag` must be 0 to 255 and
 * changes nothing else.
 *      1  written, or accepted by the server
 *     -1  `flag` out of range, a text that the type refuses, a type that cannot be written, a value
 *         wider than its place, or no memory open; nothing is written
 *     -2  the value, its enumeration or the enum item does not exist
 *   -100  the server refused, or could not be asked; see `GetLastSetRuleMessage` */
ZOLT_API int32_t Set(const char* group, const char* key, const char* value, int32_t flag);
/* Writes a plain message with no set rule and no callback; an empty text leaves an enum value as
 * it is. Returns 1, or -1 for every failure, which is logged. */
ZOLT_API int32_t UpdateGetAction(const char* group, const char* message, const char* value);
/* The last refusal of any thread, as {"condition1":...,"condition2":...,"message":...}; the
 * conditions are those of a reason of the form set("first","second"), else empty. Returns its
 * length, or -1 before the first refusal or for a null `out`. */
ZOLT_API int32_t GetLastSetRuleMessage(char** out);

/* ---- Models -------------------------------------------------------------------------------- */

/* A model is a named list of entries, each a name and a binding: the key "group.message" of the
 * value that the name stands for. The server keeps the models. "@MODEL.ENTRY" names a value through
 * its model here and in `Get` and `Set`; its binding is asked of the server once, then kept until
 * `ClearModelBindingCache` or `DisconnectGrpcClient`. The server calls below make up to 3 attempts,
 * 500 ms apart, the later ones over new connections, and block the calling thread meanwhile.
 * Blocking calls of the library take turns, but a kept binding is answered without waiting. */

typedef struct FfiModelEntry {
  const char* name;
  const char* binding;
} FfiModelEntry;

/* A model that the server has accepted, called on the thread of `RegisterModel` before it returns.
 * The texts and the array live until the callback returns; `count` is at least 1. It may call the
 * library, `RegisterModel` and `SetModelUpdateCallback` included. */
typedef void (*ModelUpdateCallback)(const char* flow_key, const char* model_name,
                                    const FfiModelEntry* entries, uint32_t count);
/* Null unregisters. Waits for a call in progress on another thread. */
ZOLT_API void SetModelUpdateCallback(ModelUpdateCallback callback);

/* Registers the model for the flow, with the `count` entries of `entries` whose name and binding
 * are both non-empty, and then calls the model-update callback. Returns 1 when the server accepted
 * it; 0 for an empty flow key or name, a null array, a count below 1, no usable entry, a refusal or
 * a failed call. */
ZOLT_API int32_t RegisterModel(const char* flow_key, const char* model_name,
                               const FfiModelEntry* entries, int32_t count);
/* The model's definition, {"ModelName":"M","Entries":[{"Name":"N","Binding":"G.V"}]}, in `*out`.
 * Returns 1, or 0 for an empty name, an unknown model or a failed call; `*out` is then untouched.
 */
ZOLT_API int32_t GetModelDefinition(const char* model_name, char** out);
/* Asks the server for the model and keeps each binding under "MODEL.ENTRY" (the flow key is only
 * logged). Returns how many it was given, 0 for an empty argument or a failure; a clear while the
 * answer is on its way keeps none of them (see `ClearModelBindingCache`). A definition that cannot
 * be read stops the loading there; what was read before it is kept. */
ZOLT_API int32_t PreloadModelBindings(const char* flow_key, const char* model_name);
/* Forgets the kept bindings whose "MODEL.ENTRY" begins with `prefix`, byte for byte (so "Line1"
 * also matches "Line10.Speed"); null or empty forgets all. Returns 1. An answer of the server to a
 * lookup or a pre-load that was on its way at the time is handed to its caller but not kept, so
 * the next lookup asks the server again. */
ZOLT_API int32_t ClearModelBindingCache(const char* prefix);

/* The binding of "@MODEL.KEY" in `*out`. Returns its length, or -1 for an empty argument or when
 * it cannot be resolved; `*out` is then untouched. */
ZOLT_API int32_t GetModelBinding(const char* model, const char* key, char** out);
/* The value that "@MODEL.KEY" is bound to, as `Get` shows it, in `*out`. Returns its length, or -1
 * for an empty argument, a binding that is not "group.message", or a missing or unreadable value
 * (which also calls the key-not-found callback). Unresolved, the key reads as message KEY of group
 * "@MODEL". */
ZOLT_API int32_t GetModelValue(const char* model, const char* key, char** out);
/* Writes `value` to the value that "@MODEL.KEY" is bound to, converted as `Set` converts it, or
 * hands it to the server when a set rule guards it. Returns 1, or -1 for an empty model or key, a
 * binding that is not "group.message", a missing value, a text that does not convert or a refused
 * set rule. Unlike `Set` it calls no callback and keeps no refusal. `flag` is not used. */
ZOLT_API int32_t SetModelValue(const char* model, const char* key, const char* value, int32_t flag);

/* ---- Messages, enums, packages and pages --------------------------------------------------- */

/* Stores the definition that `line` gives (docs/packages.md) in the project's database, under
 * "page.message". Returns 1, or: -3 no home folder; -4 the project's folder cannot be created, or
 * its name is not one that every system holds (see NewLogger); -6
 * the database is locked or cannot be opened; -7 the write failed. Sets the thread's last push
 * error. */
ZOLT_API int32_t PushMessage(const char* project, const char* page, const char* message,
                             const char* line);
/* Why this thread's last push failed; empty after a success. */
ZOLT_API const char* GetLastPushError(void);
/* Deprecated. Sends "root:text" through the application's pipe, and reports no failure. */
ZOLT_API void NewMessage(const char* root, const char* text);
/* Appends {"key":NAME,"list":{"items":[{"text":TEXT,"number":N}]}} to the enumerations, also when
 * that key exists, and returns their number; -44 when `json` is unreadable. It is also stored in
 * the project's database, where a failure is only a warning. `name` serves only the log. */
ZOLT_API int32_t PushEnum(const char* project, const char* unused, const char* name,
                          const char* json);

/* Keeps a package for the next synchronisation, replacing one of that name with its bindings and
 * required keys. Returns 1, also when `spec` (docs/packages.md) is unreadable and only warned of.
 */
ZOLT_API int32_t PushPackage(const char* unused, const char* repo, const char* name,
                             const char* spec);
/* A comment "key: a, b" sets the texts that a value's property must hold to count for a method of
 * a package already pushed. Any other comment is ignored. Returns 1. */
ZOLT_API int32_t PushComment(const char* package, const char* method, const char* comment);
/* Returns 1 when `content` is JSON, else -44. Nothing is kept. */
ZOLT_API int32_t PushConfig(const char* file_name, const char* content);
/* Both only log, and return 1. */
ZOLT_API int32_t InitPackage(const char* root, const char* keys);
ZOLT_API int32_t InitInnerPackage(const char* repo, const char* package, int32_t size);
/* Return 1 when the package has the GET or SET method and 0 when it has not, with every out-text
 * empty; -2 for an unknown package, with the out-texts untouched. A GET method that is found is
 * logged at INFO, "Active GET method: PACKAGE.METHOD", and that line reaches the system-message
 * callback once, escaped as every line is, whatever the log level. */
ZOLT_API int32_t ActiveGetMethod(const char* package, const char* method, char** out);
ZOLT_API int32_t ActiveSetMethod(const char* package, const char* method, char** out, char** out2);
/* Each logs the outcome of a package's transaction. Returns 1, or -12 for an unknown package. */
ZOLT_API int32_t Updated(const char* package, int32_t txid, const char* value);
ZOLT_API int32_t Failed(const char* package, int32_t txid);
ZOLT_API int32_t Canceled(const char* package, int32_t txid, const char* reason);
ZOLT_API int32_t Commited(const char* package, int32_t txid);
/* Starts one thread per package that calls the request-get callback for each value bound to a GET
 * method, pausing 100 ms between passes. The threads of an earlier call or synchronisation end;
 * one callback that each has already begun may still arrive. Returns 0 at once. */
ZOLT_API int32_t AutoCallGetMethods(void);

/* A page is "group/page" or "group\page", compared exactly. Each of the three returns 1 or 0. */
/* Whether the last synchronisation brought the page. A miss is a warning. */
ZOLT_API int32_t IsPageExists(const char* page);
/* Whether it brought any page. */
ZOLT_API int32_t IsPageRegistryReady(void);
/* Whether the page list that `zolt push` wrote for the project names the page. A warning explains
 * each 0. A project name that `PushMessage` refuses reads no file. A list larger than 16 MiB counts
 * as unreadable. */
ZOLT_API int32_t IsPageExistsFromDB(const char* project, const char* page);
/* Writes `content` as it is to the file that `path` names, creating its folders, and succeeds
 * wherever a plain write (open, empty, write) would. A path that names no file ("DIR/sub/") is
 * refused before any folder is made, and a save that fails removes the folders it made, while
 * they are empty. A symbolic link is followed and stays (a link to a file not there yet creates
 * that file), as far as the system's link protections let a plain open follow it; a folder,
 * device, pipe or socket is refused and left as it is (-1), and so is a file that the account may
 * not write, as a plain write would refuse it.
 * Saves of one file take turns, from any thread and any process, and none fails because another
 * saved: on Linux under the folder's own lock (so saves of one folder take turns; in a folder
 * that the account may search but not read, under locks of the file and of its new file alone),
 * on Windows under a named mutex of the file's folder and long name, which every name of the file
 * shares (its 8.3 name, a path through a junction or a linked folder); a save that waited 30 s for
 * its turn fails ("another save of the file did not end in time"). Where it keeps what the file
 * was, the save is atomic: the text goes to a new file beside it, at one fixed name
 * ("NAME.zolt-new" of the file's long name, the name cut and marked with a hash where it would
 * pass 255), which is flushed, given the old file's owner and group, extended attributes (access
 * lists among them, and none where the file had none), file flags and mode (on Windows
 * `ReplaceFileW` keeps its access list, attributes and streams), and swapped into place; a reader
 * and a crash see the old text or the new one, whole.
 * Extended attributes that the account cannot list
 * (`trusted.*` for an account without the right) are beyond its reach and not kept.
 * Otherwise (a file with several names; an owner, group, attribute or flag that cannot be set; a
 * rename that is refused, as for a bind-mounted file, another file system, or a sticky folder
 * and another account's file; something at the new file's name that is no leftover of this
 * account's or the owner's save; on Windows a replace that is refused, such as while another
 * program holds the file open) the file is emptied and written in place under a lock of the
 * file, so that two such saves never mix, but a reader may see it empty or partly written until
 * the call returns. A full disk fails an atomic save before the old file is touched. The new
 * file of a killed save is removed by the next save of that file. A rename whose folder cannot
 * then be synced still returns 1, with a warning. A forked child saves as its parent does (see
 * Forking above). Returns 1, or -1 with an error line that says why. */
ZOLT_API int32_t DocumentSavePageFile(const char* content, const char* path);

/* ---- HSMS and the notification server ------------------------------------------------------ */

/* Any thread may call these, also from inside a callback. docs/hsms.md has the details. */

/* The broadcast server ("host:port", with or without a scheme) for subscriptions that start from
 * now on. Returns 0, or -1 for a null or empty address. */
ZOLT_API int32_t SetHSMSHost(const char* address);
/* Makes every later synchronisation subscribe to all three streams as "zoltiolib", at the address
 * in the project's env files, for the registered HSMS callbacks. Returns 0. */
ZOLT_API int32_t ActivateGemBroadcast(void);

/* Each starts a subscription that reconnects by itself and ends only after ten failed connections
 * in a row. Each returns 0 at once; a refusal shows only in the log: a null callback, no address
 * set, or the client id of the stream's latest subscription while that still runs. Nothing ends a
 * running subscription, and one under another id runs beside it: a host that subscribes under an
 * id of its own after each synchronisation, which subscribes as "zoltiolib", adds streams each
 * time.
 *
 * Null entries of `filters` are skipped, and a null array is the empty list. `callback` must stay
 * valid for the rest of the process. It gets one item at a time, in order, on one of the two HSMS
 * threads and under no lock; a text that holds a NUL arrives empty.
 *
 * Those two threads run every subscription's loop, timers and callbacks, and the start of each new
 * subscription: a callback that blocks keeps one of them, and while two callbacks block, every
 * other stream waits, new subscriptions do not start and broken streams do not reconnect. A
 * callback should hand slow work, and any wait, to a thread of the host's own and return. */
ZOLT_API int32_t HSMSSubscribeEvents(const char* client_id, const char* const* filters,
                                     int32_t filter_count, HsmsEventCallback callback);
ZOLT_API int32_t HSMSSubscribeStatus(const char* client_id, const char* const* filters,
                                     int32_t filter_count, HsmsStatusCallback callback);
ZOLT_API int32_t HSMSSubscribeMessages(const char* client_id, const char* const* filters,
                                       int32_t filter_count, HsmsMessageCallback callback);

/* Sends one SECS message over the pipe \\.\pipe\zolt.host.hsms, a route kept for older hosts: the
 * low byte of each of the seven numbers, then `body`. Blocks for the exchange, up to 5 s after the
 * connection. Returns 1 once a reply has come, or -1. `SecsSendEventFunc` is the same function. */
ZOLT_API int32_t SecsSendFunc(int32_t stream, int32_t function, int32_t waitbit, int32_t s1,
                              int32_t s2, int32_t s3, int32_t s4, const char* body);
ZOLT_API int32_t SecsSendEventFunc(int32_t stream, int32_t function, int32_t waitbit, int32_t s1,
                                   int32_t s2, int32_t s3, int32_t s4, const char* body);
/* Only logs the host's answer to a SECS message. Returns 1. */
ZOLT_API int32_t SetResponseSecs(int32_t stream, int32_t function, int32_t waitbit, int32_t s1,
                                 int32_t s2, int32_t s3, int32_t s4, const char* json);

/* Serves value changes on 127.0.0.1:`port` for the set-request callback; synchronisation does this
 * too. Neither waits, and both return 0. A start is ignored while a server runs. A port that cannot
 * be bound is logged, and the next start tries again. A start may follow a stop at once: it binds
 * once the server before it has closed its port, and a stop before that ends it unbound. One
 * thread serves them in turn, so starts and stops at any pace leave no threads behind.
 * Changes reach the callback one at a time, in the order in which they came. One whose sender's
 * deadline has passed, whose call has been cancelled, or that still waits when the server is
 * stopped never reaches it and is answered with an error status (CANCELLED, UNAVAILABLE), so a
 * sender hears "OK" only for a change that was passed on or dropped as malformed. After the stop
 * has returned no change is passed on, except one whose callback was already under way, whose
 * sender still hears "OK". */
ZOLT_API int32_t StartNotificationServer(uint16_t port);
ZOLT_API int32_t StopNotificationServer(void);
/* Tells the server, in one blocking attempt over a connection of its own, where to send the
 * package's changes; it takes no turn, and `DisconnectGrpcClient` ends it. The port comes from the
 * env file of the project named like the package; it is 50001 without one, or when the name is no
 * plain folder name. Returns 0, or -1 on failure and for a null or non-UTF-8 name. */
ZOLT_API int32_t RegisterNotificationEndpoint(const char* package);

/* ---- Users and sessions -------------------------------------------------------------------- */

/* Users live in the project's auth database, which `InitZolt` opens. Every change, login and logout
 * is reported to the server in the background, with passwords encrypted (docs/security.md). Its
 * record is made when it happens, before a callback or log line tells the host, over the connection
 * of that moment, and the records are started in the order of the events, also of those that a
 * callback causes; a server that takes calls on several threads may see another order. A record
 * made while there is no connection, or that the server refuses or does not get, is lost, and the
 * losses are logged: one warning a second with their number, actions and reasons. A call
 * that takes a password blocks for a good part of a second; only its first 72 bytes count. A `bool`
 * result is true for success, and the reason for a failure is logged or passed to a callback. */

/* Replaces whoever is logged in; a failure leaves them so. There is no lock-out and no expiry. */
ZOLT_API bool SessionLogin(const char* user_id, const char* password);
ZOLT_API void SessionLogout(void);
ZOLT_API bool SessionIsAuthenticated(void);
/* With nobody logged in these give -1, "", "" and 0. The time is seconds since the Unix epoch. */
ZOLT_API int32_t SessionGetCurrentRole(void);
ZOLT_API const char* SessionGetCurrentUserId(void);
ZOLT_API const char* SessionGetCurrentUserName(void);
ZOLT_API int64_t SessionGetLoginTime(void);
/* 0 offline, 1 local, 2 remote. Selecting a state needs a login whose role level is at least its
 * number. The state outlives the login. */
ZOLT_API int32_t SessionGetControlState(void);
ZOLT_API bool SessionReassignControlState(int32_t state);

/* THE NEXT FOUR NEED NO LOGIN AND CHECK NO ROLE: the host must decide who may call them. They do
 * not touch the session either, so a deleted user stays logged in.
 *
 * A success is on the disk. Of simultaneous signups of one id exactly one succeeds, and a password
 * change fails if the user was deleted or changed meanwhile. Deleting an unknown user succeeds. */
ZOLT_API bool SessionSignup(const char* user_id, const char* password, const char* name,
                            int32_t role_level);
ZOLT_API bool SessionChangePassword(const char* user_id, const char* current_password,
                                    const char* new_password);
ZOLT_API bool SessionDeleteUser(const char* user_id);
/* The user ids as a JSON array, in byte order; "[]" on failure. */
ZOLT_API const char* SessionGetUsers(void);

/* ---- Documents ----------------------------------------------------------------------------- */

/* Finds the table whose header, within its first five rows, holds the most of the comma-separated
 * `columns` in a .docx, .xlsx, .xls or .csv file, and returns one line for each of its rows:
 *
 *     Pump_1                          property:{"Type":"Centrifugal","Unit":"m3/h"}
 *
 * Column `n` of the list gives the names; the first does when `n` is out of range. Keys and values
 * are escaped alike. Dates and error values are empty. The file is read on the calling thread.
 *
 * `*out` is 1, or the result is null, an error is logged and `*out` is
 *   -301  for any other extension,
 *   -302  when a docx or CSV file has no such table,
 *   -303  when the file does not exist,
 *   -304  when it cannot be parsed, a workbook has no such table, the result would hold a NUL,
 *         or memory runs out. */
ZOLT_API const char* DocumentCatchTable(const char* path, const char* columns, int32_t n,
                                        int32_t* out);
/* The hook that bzip2 calls on an internal fault; not for hosts. Writes "bz internal error: " and
 * the code to standard error and ends the process. */
ZOLT_API void bz_internal_error(int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* ZOLTIOLIB_H */
