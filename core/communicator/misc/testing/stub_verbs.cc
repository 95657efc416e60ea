// A stand-in verbs library for the loader tests: every entry point the loader resolves, with
// trivial bodies. Built in variants that leave out one required or the optional entry.
#include <cstddef>
#include <cstdint>

extern "C" {

void** ibv_get_device_list(int* num) {
  if (num != nullptr) *num = 0;
  return nullptr;  // a host without devices
}
void ibv_free_device_list(void**) {}
const char* ibv_get_device_name(void*) { return "stub"; }
void* ibv_open_device(void*) { return nullptr; }
int ibv_close_device(void*) { return 0; }
int ibv_get_async_event(void*, void*) { return -1; }
void ibv_ack_async_event(void*) {}
int ibv_query_device(void*, void*) { return 0; }
int ibv_query_port(void*, uint8_t, void*) { return 22; }  // EINVAL, as a failing port query
int ibv_query_gid(void*, uint8_t, int, void*) { return 0; }
#ifndef MG_STUB_WITHOUT_QUERY_QP
int ibv_query_qp(void*, void*, int, void*) { return 0; }
#endif
void* ibv_alloc_pd(void*) { return nullptr; }
int ibv_dealloc_pd(void*) { return 0; }
void* ibv_reg_mr(void*, void*, size_t, int) { return nullptr; }
#ifndef MG_STUB_WITHOUT_DMABUF
void* ibv_reg_dmabuf_mr(void*, uint64_t, size_t, uint64_t, int, int) { return nullptr; }
#endif
int ibv_dereg_mr(void*) { return 0; }
void* ibv_create_cq(void*, int, void*, void*, int) { return nullptr; }
int ibv_destroy_cq(void*) { return 0; }
void* ibv_create_qp(void*, void*) { return nullptr; }
int ibv_modify_qp(void*, void*, int) { return 0; }
int ibv_destroy_qp(void*) { return 0; }
int ibv_fork_init() { return 0; }

}  // extern "C"
