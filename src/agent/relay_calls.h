#pragma once
// The relay listener's calls made with the agent's own clients: the guest machines'
// samples go through the transfer client, their beats and requests through the heartbeat
// client, sharing the host's connection pools. What the calls bring back is only answered
// to the guest; nothing of it is kept for this host.
#include "heartbeat/heartbeat_calls.h"
#include "http/relay_routes.h"
#include "rpc/transfer_client.h"

namespace vigil {

// Both clients must outlive the calls.
RelayCalls RelayCallsFor(TransferClient& transfer, HeartbeatClient& hbs);

}  // namespace vigil
