#pragma once

#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/communicator/misc/utils.h"

// The RDMA verbs and mlx5 direct-verbs libraries, opened at run time (never linked). Every verbs
// call of the communicator goes through the wrappers below and the process-wide entry table
// `VerbsApi`. The table is also the seam for a simulated device: tests install their own table
// before anything loads the library (see `install_verbs_api`), which is how the inline data-path
// calls (post send, poll completion queue) can be simulated too.
//
// Wrapper results: SUCCESS (0); -2 when the library call failed (one warning line); -3 when the
// entry is null because the library was never loaded or the load failed ("lib wrapper not
// initialized."). mlx5 wrappers return 1 on success and -1 otherwise, with their messages on
// standard output.
namespace marrowgate::communicator::misc {

// Entry table of the verbs library; members are null until loaded.
struct VerbsApi {
  struct ibv_device** (*get_device_list)(int* num_devices) = nullptr;
  void (*free_device_list)(struct ibv_device** list) = nullptr;
  const char* (*get_device_name)(struct ibv_device* device) = nullptr;
  struct ibv_context* (*open_device)(struct ibv_device* device) = nullptr;
  int (*close_device)(struct ibv_context* context) = nullptr;
  int (*get_async_event)(struct ibv_context* context, struct ibv_async_event* event) = nullptr;
  void (*ack_async_event)(struct ibv_async_event* event) = nullptr;
  int (*query_device)(struct ibv_context* context, struct ibv_device_attr* attr) = nullptr;
  // The library's port query fills the leading (compatible) part of the attribute record.
  int (*query_port)(struct ibv_context* context, uint8_t port,
                    struct ibv_port_attr* attr) = nullptr;
  int (*query_gid)(struct ibv_context* context, uint8_t port, int index,
                   union ibv_gid* gid) = nullptr;
  int (*query_qp)(struct ibv_qp* qp, struct ibv_qp_attr* attr, int mask,
                  struct ibv_qp_init_attr* init_attr) = nullptr;
  struct ibv_pd* (*alloc_pd)(struct ibv_context* context) = nullptr;
  int (*dealloc_pd)(struct ibv_pd* pd) = nullptr;
  struct ibv_mr* (*reg_mr)(struct ibv_pd* pd, void* addr, size_t length, int access) = nullptr;
  struct ibv_mr* (*reg_dmabuf_mr)(struct ibv_pd* pd, uint64_t offset, size_t length, uint64_t iova,
                                  int fd, int access) = nullptr;  // optional
  int (*dereg_mr)(struct ibv_mr* mr) = nullptr;
  struct ibv_cq* (*create_cq)(struct ibv_context* context, int cqe, void* cq_context,
                              struct ibv_comp_channel* channel, int comp_vector) = nullptr;
  int (*destroy_cq)(struct ibv_cq* cq) = nullptr;
  struct ibv_qp* (*create_qp)(struct ibv_pd* pd, struct ibv_qp_init_attr* attr) = nullptr;
  int (*modify_qp)(struct ibv_qp* qp, struct ibv_qp_attr* attr, int mask) = nullptr;
  int (*destroy_qp)(struct ibv_qp* qp) = nullptr;
  int (*fork_init)() = nullptr;
  // Data path. The library has these only as inline calls through the device's own operations;
  // a loaded table points them at functions that make those calls.
  int (*post_send)(struct ibv_qp* qp, struct ibv_send_wr* wr,
                   struct ibv_send_wr** bad_wr) = nullptr;
  int (*poll_cq)(struct ibv_cq* cq, int num_entries, struct ibv_wc* wc) = nullptr;
};

// Entry table of the mlx5 library.
struct Mlx5Api {
  int (*query_qp_lag_port)(struct ibv_qp* qp, uint8_t* port_num,
                           uint8_t* active_port_num) = nullptr;
  int (*modify_qp_lag_port)(struct ibv_qp* qp, uint8_t port_num) = nullptr;
};

// Library file names tried in order.
const std::vector<std::string>& default_ibv_library_names();
const std::vector<std::string>& default_mlx5_library_names();

// Fills `api` from the first library of `names` that opens (RTLD_NOW). 0 when every required
// entry was found; -2 when no name opens (warning "failed to open libibverbs.so[.1]") or a
// required symbol is missing (silently; the handle is closed and `api` cleared). The handle of a
// successful load stays open for the life of the process.
int load_ibv_symbols(VerbsApi* api, const std::vector<std::string>& names);
// Fills `api` from the first of `names` that opens: 1 when one opened (missing symbols stay
// null), -1 when none did ("Failed to open libmlx5.so[.1]" on standard output).
int load_mlx5dv_symbols(Mlx5Api* api, const std::vector<std::string>& names);

// Loads the process-wide tables once (the first call does the work; concurrent first callers
// wait for it) and returns the saved result on every call; a failed load is never retried.
int ensure_ibv_loaded();
int ensure_mlx5dv_loaded();

// Installs `api` as the process-wide verbs table, as if the library had loaded; for simulated
// devices in tests. Only effective before the first `ensure_ibv_loaded`; returns whether it was.
bool install_verbs_api(const VerbsApi& api);
// The same for the mlx5 table (as if the library had opened: `ensure_mlx5dv_loaded` answers 1).
bool install_mlx5_api(const Mlx5Api& api);

// Verbs wrappers (the table's entries with one result convention).
int wrap_ibv_fork_init();
int wrap_ibv_get_device_list(struct ibv_device*** list, int* count);
int wrap_ibv_free_device_list(struct ibv_device** list);
int wrap_ibv_open_device(struct ibv_context** context, struct ibv_device* device);
int wrap_ibv_close_device(struct ibv_context* context);
int wrap_ibv_query_device(struct ibv_context* context, struct ibv_device_attr* attr);
int wrap_ibv_query_port(struct ibv_context* context, uint8_t port, struct ibv_port_attr* attr);
int wrap_ibv_query_gid(struct ibv_context* context, uint8_t port, int index, union ibv_gid* gid);
int wrap_ibv_alloc_pd(struct ibv_pd** pd, struct ibv_context* context);
int wrap_ibv_dealloc_pd(struct ibv_pd* pd);
int wrap_ibv_reg_mr(struct ibv_mr** mr, struct ibv_pd* pd, void* addr, size_t length, int access);
int wrap_ibv_dereg_mr(struct ibv_mr* mr);
int wrap_ibv_create_cq(struct ibv_cq** cq, struct ibv_context* context, int cqe, void* cq_context,
                       struct ibv_comp_channel* channel, int comp_vector);
int wrap_ibv_destroy_cq(struct ibv_cq* cq);
int wrap_ibv_create_qp(struct ibv_qp** qp, struct ibv_pd* pd, struct ibv_qp_init_attr* attr);
int wrap_ibv_modify_qp(struct ibv_qp* qp, struct ibv_qp_attr* attr, int mask);
int wrap_ibv_destroy_qp(struct ibv_qp* qp);
// 0 when every work request was posted; -2 with `*bad_wr` at the first refused one (null when
// the library names none) and, when `library_code` is given, the library's own result in it.
int wrap_ibv_post_send(struct ibv_qp* qp, struct ibv_send_wr* wr, struct ibv_send_wr** bad_wr,
                       int* library_code = nullptr);
// The number of completions written to `wc` (0 or more), -2 on failure, -3 when not loaded.
int wrap_ibv_poll_cq(struct ibv_cq* cq, int num_entries, struct ibv_wc* wc);

// mlx5 LAG port wrappers: 1 on success, -1 otherwise.
int wrap_mlx5dv_query_qp_lag_port(struct ibv_qp* qp, uint8_t* port_num, uint8_t* active_port_num);
int wrap_mlx5dv_modify_qp_lag_port(struct ibv_qp* qp, uint8_t port_num);

}  // namespace marrowgate::communicator::misc
