#pragma once
// Start and stop notices to the service manager (systemd's sd_notify protocol), so that a
// unit of Type=notify counts the agent as started only once it has started, and sees the
// stop as an orderly one. Without NOTIFY_SOCKET in the environment (not run by systemd)
// every call does nothing.
namespace vigil {

// "READY=1": start-up is complete.
void NotifyReady();
// "STOPPING=1": a termination signal has arrived and the drain begins.
void NotifyStopping();

}  // namespace vigil
