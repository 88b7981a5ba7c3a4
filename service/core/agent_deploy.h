// Wiring of the deployment modules (service/deploy) to the service: folders, identity, clock,
// log, events, the stop event, the plugin list's rebuild and the tray channel.
#pragma once

void agent_WireDeploy();
