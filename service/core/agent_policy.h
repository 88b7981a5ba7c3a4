// Wiring of the policy store and the enforcement cycle to the service.
#pragma once

// Fills the policy modules' context from the service's globals and calls; start-up, before
// the configuration loads the store.
void agent_WirePolicy();
