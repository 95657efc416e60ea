// A stand-in NCCL library for loader tests: every entry the daemon looks up answers a fixed
// value, so a test can tell that a call went through the loaded table. Built a second time
// without ncclRecv (MG_NCCL_STUB_WITHOUT_RECV), for a library that lacks one entry.

#include <cstddef>

extern "C" {

int ncclCommInitAll(void** comms, int ndev, const int*) {
  for (int i = 0; i < ndev; ++i) comms[i] = nullptr;
  return 77;
}
int ncclCommDestroy(void*) { return 0; }
const char* ncclGetErrorString(int) { return "stub nccl result"; }
int ncclGroupStart() { return 0; }
int ncclGroupEnd() { return 0; }
int ncclBroadcast(const void*, void*, size_t, int, int, void*, void*) { return 0; }
int ncclSend(const void*, size_t, int, int, void*, void*) { return 0; }
#ifndef MG_NCCL_STUB_WITHOUT_RECV
int ncclRecv(void*, size_t, int, int, void*, void*) { return 0; }
#endif

}  // extern "C"
