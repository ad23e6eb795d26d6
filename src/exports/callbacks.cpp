#include "callbacks/callbacks.h"

#include "exports/frame.h"

namespace zolt::exports {
extern "C" {

void SetRequestCallback(RequestCallback callback) noexcept {
  callbacks::REQUEST_CALLBACK.set(callback);
}

void SetSysMessageCallback(SysMessageCallback callback) noexcept {
  callbacks::SYS_MESSAGE_CALLBACK.set(callback);
}

void SetKeyNotFoundCallback(KeyNotFoundCallback callback) noexcept {
  callbacks::KEY_NOT_FOUND_CALLBACK.set(callback);
}

void SetRequestGetCallback(RequestGetCallback callback) noexcept {
  callbacks::REQUEST_GET_CALLBACK.set(callback);
}

void SetRequestSetCallback(RequestSetCallback callback) noexcept {
  callbacks::REQUEST_SET_CALLBACK.set(callback);
}

void SetExecuteStepCallback(ExecuteStepCallback callback) noexcept {
  callbacks::EXECUTE_STEP_CALLBACK.set(callback);
  log.info("ExecuteStepCallback registered");
}

void SetFlowIssueCallback(FlowIssueCallback callback) noexcept {
  callbacks::FLOW_ISSUE_CALLBACK.set(callback);
  log.info("FlowIssueCallback registered");
}

void SetFlowOccuredCallback(FlowOccuredCallback callback) noexcept {
  callbacks::FLOW_OCCURED_CALLBACK.set(callback);
  log.info("FlowOccuredCallback registered");
}

void SetFlowFinishedCallback(FlowFinishedCallback callback) noexcept {
  callbacks::FLOW_FINISHED_CALLBACK.set(callback);
  log.info("FlowFinishedCallback registered");
}

void SetAuthFailureCallback(AuthFailureCallback callback) noexcept {
  callbacks::AUTH_FAILURE_CALLBACK.set(callback);
  log.info("AuthFailureCallback registered");
}

void SetSessionChangedCallback(SessionChangedCallback callback) noexcept {
  callbacks::SESSION_CHANGED_CALLBACK.set(callback);
  log.info("SessionChangedCallback registered");
}

void SetHsmsEventCallback(HsmsEventCallback callback) noexcept {
  callbacks::HSMS_EVENT_CALLBACK.set(callback);
}

void SetHsmsStatusCallback(HsmsStatusCallback callback) noexcept {
  callbacks::HSMS_STATUS_CALLBACK.set(callback);
}

void SetHsmsMessageCallback(HsmsMessageCallback callback) noexcept {
  callbacks::HSMS_MESSAGE_CALLBACK.set(callback);
}

void SetRequestLibCallback(RequestLibCallback callback) noexcept {
  callbacks::REQUEST_LIB_CALLBACK.set(callback);
}

void SetRequestSecsCallback(RequestSecsCallback callback) noexcept {
  callbacks::REQUEST_SECS_CALLBACK.set(callback);
}

void SetSessionTimeoutCallback(SessionTimeoutCallback callback) noexcept {
  callbacks::SESSION_TIMEOUT_CALLBACK.set(callback);
  log.info("SessionTimeoutCallback registered");
}

}  // extern "C"
}  // namespace zolt::exports
