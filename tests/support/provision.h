// A device as registration leaves it, for end-to-end tests and benchmarks
// that run the real agent against a slapd and the cloud simulator.
#pragma once

#include <string>

#include "support/cloud_sim.h"
#include "support/slapd.h"

namespace orvxia::testing {

// The machine identity every provisioned device reports.
inline constexpr char kProvisionedDeviceId[] = "4C4C4544-0042-3510-8051-B7C04F4E3332";

// Makes the sandbox at `root` (the process's ORVXIA_ROOT) a registered
// device: a fresh data folder with `status`, tenant "tenant-1", the
// simulator's domain, a WebSocket key pair the simulator accepts for
// `deviceId`, the directory settings of `slapd` (its admin identity, or
// the read-only one with `reader`) and the machine's product uuid. Returns
// "" or what went wrong.
std::string ProvisionDevice(CloudSim& cloud, const Slapd& slapd, const std::string& root,
                            const std::string& status = "staged", const std::string& deviceId = kProvisionedDeviceId,
                            bool reader = false);

}  // namespace orvxia::testing
