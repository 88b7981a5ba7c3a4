// The two tables of package types: sent (duplicate rules, place in the queue, answer) and
// received (accepted unasked, handler).
#include "service/comm/asspipe_packages.h"

#include "common/text.h"
#include "service/comm/asspipe_incoming.h"

namespace {

constexpr uint32_t kPropsKinds =
    asspipe_Kinds({ASSPIPE_DUP_PROPS_VERSION, ASSPIPE_DUP_FULL_PROPS, ASSPIPE_DUP_PROPS_CHANGE});

// type, own kind, dropped by, refused by, same first value, at head, answer, event files
constexpr AsspipeSentType kSent[] = {
    {L"AgentPubKey", ASSPIPE_DUP_PUBKEY, asspipe_Kinds({ASSPIPE_DUP_PUBKEY}), 0, false, true,
     true, false},
    {L"PropsVersion", ASSPIPE_DUP_PROPS_VERSION, kPropsKinds, 0, false, false, false, false},
    {L"FullProps", ASSPIPE_DUP_FULL_PROPS, asspipe_Kinds({ASSPIPE_DUP_FULL_PROPS}),
     asspipe_Kinds({ASSPIPE_DUP_PROPS_VERSION, ASSPIPE_DUP_PROPS_CHANGE}), false, false, false,
     false},
    {L"IncProps", ASSPIPE_DUP_PROPS_CHANGE, asspipe_Kinds({ASSPIPE_DUP_FULL_PROPS}),
     asspipe_Kinds({ASSPIPE_DUP_PROPS_VERSION, ASSPIPE_DUP_PROPS_CHANGE}), false, false, false,
     false},
    // A queued update report is never merged with another: each tells of one change.
    {L"UpdateProps", ASSPIPE_DUP_PROPS_CHANGE, 0, 0, false, false, true, false},
    {L"Event", ASSPIPE_DUP_NONE, 0, 0, false, false, false, true},
    {L"PackageRequest", ASSPIPE_DUP_PACKAGE_REQUEST, 0,
     asspipe_Kinds({ASSPIPE_DUP_PACKAGE_REQUEST}), true, false, true, false},
    {L"LegacyPreinstallRequest", ASSPIPE_DUP_PRODUCT_REQUEST, 0,
     asspipe_Kinds({ASSPIPE_DUP_PRODUCT_REQUEST}), true, false, true, false},
    {L"PluginDownloadRequest", ASSPIPE_DUP_PRODUCT_REQUEST, 0, 0, false, false, true, false},
    {L"AgentUninstall", ASSPIPE_DUP_NONE, 0, 0, false, false, true, false},
};

// type, accepted unasked, handler
constexpr AsspipeReceivedType kReceived[] = {
    {L"RequestProps", true, asspipe_OnRequestProps},
    {L"PropsResponse", true, asspipe_OnPropsResponse},
    {L"RequestPublicKey", true, asspipe_OnRequestPublicKey},
    {L"AgentPing", true, asspipe_OnAgentPing},
    {L"PackageResponse", false, asspipe_OnPackageResponse},
    {L"LegacyPreinstallResponse", false, asspipe_OnLegacyPreinstallResponse},
    {L"PluginDownloadResponse", false, asspipe_OnPluginDownloadResponse},
    {L"AgentUninstResponse", false, asspipe_OnAgentUninstResponse},
};

template <typename Row>
const Row* Find(std::span<const Row> rows, std::wstring_view type) {
  for (const Row& r : rows)
    if (text_EqualNoCase(type, r.szType)) return &r;
  return nullptr;
}

}  // namespace

std::span<const AsspipeSentType> asspipe_SentTypes() { return kSent; }
std::span<const AsspipeReceivedType> asspipe_ReceivedTypes() { return kReceived; }

const AsspipeSentType* asspipe_SentType(std::wstring_view type) {
  return Find(asspipe_SentTypes(), type);
}
const AsspipeReceivedType* asspipe_ReceivedType(std::wstring_view type) {
  return Find(asspipe_ReceivedTypes(), type);
}
