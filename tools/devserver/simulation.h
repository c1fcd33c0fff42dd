// The timed life of spaces and runs: a provisioning walks through its steps,
// a run through queued, running and a final state, each step a scheduled job.
// All functions here are called with the service mutex held.
#pragma once

#include <string>

#include "tools/devserver/service.h"

namespace tarvale::devserver {

// Starts a new provisioning of the space (create, fork or resume); the steps
// of an earlier one that are still pending are dropped.
void StartProvisioning(Service& svc, SpaceRec& space);
// Ends the current provisioning without a final step (a stop).
void AbandonProvisioning(Service& svc, SpaceRec& space);

// Adds the run, with a headless space of its own, and starts it. The reference
// lives until the next run is added.
RunRec& StartRun(Service& svc, const Caller& caller, const ManifestRec& manifest, sdk::Run run);
// Appends an event to a run's stream with the next sequence number.
void AppendRunEvent(Service& svc, RunRec& run, sdk::RunEvent ev);
// Ends a live run now in the given state ("cancelled", "failed", …).
void FinishRun(Service& svc, RunRec& run, const std::string& status, const std::string& stop_reason,
               const std::string& error);

// A space record for the caller in their active organisation, not yet provisioned.
SpaceRec NewSpace(Service& svc, const Caller& caller, const ManifestRec& manifest,
                  const std::string& name);

}  // namespace tarvale::devserver
