#include "callbacks/callbacks.h"

#include "exports/frame.h"

namespace zolt::exports {
extern "C" {

void SetRequestCallback(RequestCallback callback) noexcept try {
  callbacks::REQUEST_CALLBACK.set(callback);
} catch (...) {
  export_failure("SetRequestCallback");
}

void SetSysMessageCallback(SysMessageCallback callback) noexcept try {
  callbacks::SysMessageCallbackSlot::set(callback);
} catch (...) {
  export_failure("SetSysMessageCallback");
}

void SetKeyNotFoundCallback(KeyNotFoundCallback callback) noexcept try {
  callbacks::KEY_NOT_FOUND_CALLBACK.set(callback);
} catch (...) {
  export_failure("SetKeyNotFoundCallback");
}

void SetRequestGetCallback(RequestGetCallback callback) noexcept try {
  callbacks::REQUEST_GET_CALLBACK.set(callback);
} catch (...) {
  export_failure("SetRequestGetCallback");
}

void SetRequestSetCallback(RequestSetCallback callback) noexcept try {
  callbacks::REQUEST_SET_CALLBACK.set(callback);
} catch (...) {
  export_failure("SetRequestSetCallback");
}

void SetExecuteStepCallback(ExecuteStepCallback callback) noexcept try {
  callbacks::EXECUTE_STEP_CALLBACK.set(callback);
  log.info("ExecuteStepCallback registered");
} catch (...) {
  export_failure("SetExecuteStepCallback");
}

void SetFlowIssueCallback(FlowIssueCallback callback) noexcept try {
  callbacks::FLOW_ISSUE_CALLBACK.set(callback);
  log.info("FlowIssueCallback registered");
} catch (...) {
  export_failure("SetFlowIssueCallback");
}

void SetFlowOccuredCallback(FlowOccuredCallback callback) noexcept try {
  callbacks::FLOW_OCCURED_CALLBACK.set(callback);
  log.info("FlowOccuredCallback registered");
} catch (...) {
  export_failure("SetFlowOccuredCallback");
}

void SetFlowFinishedCallback(FlowFinishedCallback callback) noexcept try {
  callbacks::FLOW_FINISHED_CALLBACK.set(callback);
  log.info("FlowFinishedCallback registered");
} catch (...) {
  export_failure("SetFlowFinishedCallback");
}

void SetAuthFailureCallback(AuthFailureCallback callback) noexcept try {
  callbacks::AUTH_FAILURE_CALLBACK.set(callback);
  log.info("AuthFailureCallback registered");
} catch (...) {
  export_failure("SetAuthFailureCallback");
}

void SetSessionChangedCallback(SessionChangedCallback callback) noexcept try {
  callbacks::SESSION_CHANGED_CALLBACK.set(callback);
  log.info("SessionChangedCallback registered");
} catch (...) {
  export_failure("SetSessionChangedCallback");
}

void SetHsmsEventCallback(HsmsEventCallback callback) noexcept try {
  callbacks::HSMS_EVENT_CALLBACK.set(callback);
} catch (...) {
  export_failure("SetHsmsEventCallback");
}

void SetHsmsStatusCallback(HsmsStatusCallback callback) noexcept try {
  callbacks::HSMS_STATUS_CALLBACK.set(callback);
} catch (...) {
  export_failure("SetHsmsStatusCallback");
}

void SetHsmsMessageCallback(HsmsMessageCallback callback) noexcept try {
  callbacks::HSMS_MESSAGE_CALLBACK.set(callback);
} catch (...) {
  export_failure("SetHsmsMessageCallback");
}

void SetRequestLibCallback(RequestLibCallback callback) noexcept try {
  callbacks::REQUEST_LIB_CALLBACK.set(callback);
} catch (...) {
  export_failure("SetRequestLibCallback");
}

void SetRequestSecsCallback(RequestSecsCallback callback) noexcept try {
  callbacks::REQUEST_SECS_CALLBACK.set(callback);
} catch (...) {
  export_failure("SetRequestSecsCallback");
}

void SetSessionTimeoutCallback(SessionTimeoutCallback callback) noexcept try {
  callbacks::SESSION_TIMEOUT_CALLBACK.set(callback);
  log.info("SessionTimeoutCallback registered");
} catch (...) {
  export_failure("SetSessionTimeoutCallback");
}

}  // extern "C"
}  // namespace zolt::exports
