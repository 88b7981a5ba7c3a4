// The plugins' part of a property collection and of a new library from the server: every
// product's properties call, the products the agent quarantined (reported under the agent's
// own Software ID, section "PluginHealth"), and the replacement of a product's library.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "service/plugins/plugin_record.h"

// Calls every product's properties under the list's lock, gives visit the record and the
// result, then frees the records whose product turned out to be gone. Then reports the
// quarantined products and publishes the plugin states.
void plugin_CollectProperties(const std::function<void(const PluginRecord&, int32_t nResult)>& visit);
// "<agent>\PluginHealth": per quarantined product, "<ID>" = "quarantined", "<ID>.Overruns" and
// "<ID>.LastMs". Written through the context's property writer; nothing when none.
void plugin_ReportHealth();

// A new library for a product arrived (unpacked at unpackedFile): copied into the product's
// installed folder under pluginName, replacing the file there only when the copy is whole,
// and made the product's "Plugin Path". KST_OK also when no record has that Software ID;
// KST_E_FAIL when the name is unsafe or the copy failed (the old library stays).
KstStatus plugin_OnPluginDownloaded(std::wstring_view softwareId, std::wstring_view pluginName,
                                    std::wstring_view unpackedFile);
