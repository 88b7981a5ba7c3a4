// The deployment pass over the products the policy names.
#pragma once

// Runs at the start of every policy enforcement cycle, before the plugin list is locked.
void deploy_CheckProducts();
