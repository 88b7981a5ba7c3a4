// qvnif32: the network object. It owns libcurl's process set-up and a share handle, so every
// pipe of the process reuses resolved names and TLS sessions.
#include <new>

#include "libs/spipe/pipe_internal.h"

namespace {

void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<QvNet*>(user)->locks[data].lock();
}
void Unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<QvNet*>(user)->locks[data].unlock();
}

}  // namespace

KstStatus qvNET_Create(QvNet** net, QVWQHANDLE workQueue) {
  if (!net || !workQueue) return KST_E_INVALID_ARG;
  *net = nullptr;
  // Ref-counted by libcurl; paired with curl_global_cleanup in qvNET_Release.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return KST_E_FAIL;
  QvNet* n = new (std::nothrow) QvNet;
  if (!n) {
    curl_global_cleanup();
    return KST_E_FAIL;
  }
  n->workQueue = workQueue;
  n->share = curl_share_init();
  if (!n->share || curl_share_setopt(n->share, CURLSHOPT_LOCKFUNC, Lock) != CURLSHE_OK ||
      curl_share_setopt(n->share, CURLSHOPT_UNLOCKFUNC, Unlock) != CURLSHE_OK ||
      curl_share_setopt(n->share, CURLSHOPT_USERDATA, n) != CURLSHE_OK ||
      curl_share_setopt(n->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(n->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    qvNET_Release(n);
    return KST_E_FAIL;
  }
  *net = n;
  return KST_OK;
}

void qvNET_Release(QvNet* net) {
  if (!net) return;
  if (net->share) curl_share_cleanup(net->share);
  delete net;
  curl_global_cleanup();
}
