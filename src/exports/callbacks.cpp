#include "callbacks/callbacks.h"

#include "exports/frame.h"

namespace zolt::exports {
extern "C" {

void SetRequestCallback(RequestCallback callback) try {
  callbacks::REQUEST_CALLBACK.set(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetRequestCallback");
}

void SetSysMessageCallback(SysMessageCallback callback) try {
  callbacks::SysMessageCallbackSlot::set(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetSysMessageCallback");
}

void SetKeyNotFoundCallback(KeyNotFoundCallback callback) try {
  callbacks::KEY_NOT_FOUND_CALLBACK.set(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetKeyNotFoundCallback");
}

void SetRequestGetCallback(RequestGetCallback callback) try {
  callbacks::REQUEST_GET_CALLBACK.set(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetRequestGetCallback");
}

void SetRequestSetCallback(RequestSetCallback callback) try {
  callbacks::REQUEST_SET_CALLBACK.set(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetRequestSetCallback");
}

void SetExecuteStepCallback(ExecuteStepCallback callback) try {
  callbacks::EXECUTE_STEP_CALLBACK.set(callback);
  log.info("ExecuteStepCallback registered");
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetExecuteStepCallback");
}

void SetFlowIssueCallback(FlowIssueCallback callback) try {
  callbacks::FLOW_ISSUE_CALLBACK.set(callback);
  log.info("FlowIssueCallback registered");
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetFlowIssueCallback");
}

void SetFlowOccuredCallback(FlowOccuredCallback callback) try {
  callbacks::FLOW_OCCURED_CALLBACK.set(callback);
  log.info("FlowOccuredCallback registered");
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetFlowOccuredCallback");
}

void SetFlowFinishedCallback(FlowFinishedCallback callback) try {
  callbacks::FLOW_FINISHED_CALLBACK.set(callback);
  log.info("FlowFinishedCallback registered");
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetFlowFinishedCallback");
}

void SetAuthFailureCallback(AuthFailureCallback callback) try {
  callbacks::AUTH_FAILURE_CALLBACK.set(callback);
  log.info("AuthFailureCallback registered");
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetAuthFailureCallback");
}

void SetSessionChangedCallback(SessionChangedCallback callback) try {
  callbacks::SESSION_CHANGED_CALLBACK.set(callback);
  log.info("SessionChangedCallback registered");
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetSessionChangedCallback");
}

void SetHsmsEventCallback(HsmsEventCallback callback) try {
  callbacks::HSMS_EVENT_CALLBACK.set(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetHsmsEventCallback");
}

void SetHsmsStatusCallback(HsmsStatusCallback callback) try {
  callbacks::HSMS_STATUS_CALLBACK.set(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetHsmsStatusCallback");
}

void SetHsmsMessageCallback(HsmsMessageCallback callback) try {
  callbacks::HSMS_MESSAGE_CALLBACK.set(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetHsmsMessageCallback");
}

void SetRequestLibCallback(RequestLibCallback callback) try {
  callbacks::REQUEST_LIB_CALLBACK.set(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetRequestLibCallback");
}

void SetRequestSecsCallback(RequestSecsCallback callback) try {
  callbacks::REQUEST_SECS_CALLBACK.set(callback);
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetRequestSecsCallback");
}

void SetSessionTimeoutCallback(SessionTimeoutCallback callback) try {
  callbacks::SESSION_TIMEOUT_CALLBACK.set(callback);
  log.info("SessionTimeoutCallback registered");
} catch (...) {
  platform::pass_thread_end();
  export_failure("SetSessionTimeoutCallback");
}

}  // extern "C"
}  // namespace zolt::exports
