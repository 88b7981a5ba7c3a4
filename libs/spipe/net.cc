// qvnif32: the network object. It holds the transport's process-wide state, so every pipe of
// the process shares resolved names and TLS sessions.
#include <new>

#include "libs/spipe/pipe_internal.h"

KstStatus qvNET_Create(QvNet** net, QVWQHANDLE workQueue) {
  if (!net || !workQueue) return KST_E_INVALID_ARG;
  *net = nullptr;
  QvNet* n = new (std::nothrow) QvNet;
  if (!n) return KST_E_FAIL;
  n->workQueue = workQueue;
  if (kst_failed(spipe_NetStart(n))) {
    delete n;
    return KST_E_FAIL;
  }
  *net = n;
  return KST_OK;
}

void qvNET_Release(QvNet* net) {
  if (!net) return;
  spipe_NetEnd(net);
  delete net;
}
