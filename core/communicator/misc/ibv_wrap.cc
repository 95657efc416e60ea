/*
 * Opens the verbs and mlx5 libraries at run time, copies their entry points into two process-wide
 * tables and calls them through wrappers with uniform results. Control starts at an ensure or
 * install function, which fills a table once under its once flag; the wrappers then read that
 * table without a lock and never trigger a load themselves. A wrapper called before that step
 * therefore finds a null entry and reports the library as not loaded. Verbs failures go to the
 * glog warning log, mlx5 failures to standard output.
 */
#include "core/communicator/misc/ibv_wrap.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "glog/logging.h"

namespace marrowgate::communicator::misc {
namespace {

// Symbol versions passed to dlvsym. A library that exports a name only under another version
// counts as lacking it.
constexpr char kVerbsVersion[] = "IBVERBS_1.1";
constexpr char kMlx5Version[] = "MLX5_1.14";
constexpr char kNotInitialized[] = "lib wrapper not initialized.";

// Table, saved result and flag belong together: the first two are written only inside call_once on
// the flag, so a thread that has returned from call_once sees both complete.
VerbsApi g_verbs;
int g_verbs_result = -2;
std::once_flag g_verbs_once;

Mlx5Api g_mlx5;
int g_mlx5_result = -1;
std::once_flag g_mlx5_once;

// The first name that opens wins, and later names are not tried even if that library turns out to
// lack symbols. RTLD_NOW binds all undefined symbols here, so a library with unmet dependencies
// fails to open instead of failing at a later call.
void* open_first(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (void* handle = dlopen(name.c_str(), RTLD_NOW)) return handle;
  }
  return nullptr;
}

// Looks `symbol` up with `version` (or without one when version is null) into `*entry`; true
// when found.
template <typename Fn>
bool resolve(void* handle, const char* symbol, const char* version, Fn* entry) {
  void* address = version != nullptr ? dlvsym(handle, symbol, version) : dlsym(handle, symbol);
  *entry = reinterpret_cast<Fn>(address);
  return address != nullptr;
}

// ibv_post_send is an inline function in verbs.h that calls through the operations of the queue
// pair's context, so there is no exported symbol to look up. This gives it an address the table
// can hold.
int post_send_through_device(struct ibv_qp* qp, struct ibv_send_wr* wr,
                             struct ibv_send_wr** bad_wr) {
  return ibv_post_send(qp, wr, bad_wr);
}

int poll_cq_through_device(struct ibv_cq* cq, int num_entries, struct ibv_wc* wc) {
  return ibv_poll_cq(cq, num_entries, wc);
}

// Logs a failed call; with `code` set, errno is set to it first so that the line names it.
int call_failed(const char* what, bool with_errno, int code = 0) {
  // PLOG appends the text and number of errno. Calls that return their error code pass it in: 22
  // ends the line with "Invalid argument [22]". Calls that return a null pointer pass no code, so
  // the errno left by the library is logged.
  if (code != 0) errno = code;
  if (with_errno) {
    PLOG(WARNING) << "Call to " << what << " failed";
  } else {
    LOG(WARNING) << "Call to " << what << " failed";
  }
  return -2;
}

// Separate from the -2 of call_failed, so a caller can tell a missing entry from a call that ran
// and failed.
int not_loaded() {
  LOG(WARNING) << kNotInitialized;
  return -3;
}

}  // namespace

const std::vector<std::string>& default_ibv_library_names() {
  // Allocated once and never destroyed, so the reference stays valid even while static objects are
  // torn down at exit.
  static const auto* names = new std::vector<std::string>{"libibverbs.so", "libibverbs.so.1"};
  return *names;
}

const std::vector<std::string>& default_mlx5_library_names() {
  static const auto* names = new std::vector<std::string>{"libmlx5.so", "libmlx5.so.1"};
  return *names;
}

// Clears the table first, then looks the entries up in two chains around the one optional symbol.
// Any failure leaves the table fully null, never half filled.
int load_ibv_symbols(VerbsApi* api, const std::vector<std::string>& names) {
  *api = VerbsApi{};
  void* handle = open_first(names);
  if (handle == nullptr) {
    LOG(WARNING) << "failed to open libibverbs.so[.1]";
    return -2;
  }
  const char* v = kVerbsVersion;
  // The chain stops at the first missing symbol. Entries before it are already set by then, which
  // is why the failure branch has to reset the table.
  bool ok = resolve(handle, "ibv_get_device_list", v, &api->get_device_list) &&
            resolve(handle, "ibv_free_device_list", v, &api->free_device_list) &&
            resolve(handle, "ibv_get_device_name", v, &api->get_device_name) &&
            resolve(handle, "ibv_open_device", v, &api->open_device) &&
            resolve(handle, "ibv_close_device", v, &api->close_device) &&
            resolve(handle, "ibv_get_async_event", v, &api->get_async_event) &&
            resolve(handle, "ibv_ack_async_event", v, &api->ack_async_event) &&
            resolve(handle, "ibv_query_device", v, &api->query_device) &&
            resolve(handle, "ibv_query_port", v, &api->query_port) &&
            resolve(handle, "ibv_query_gid", v, &api->query_gid) &&
            resolve(handle, "ibv_query_qp", v, &api->query_qp) &&
            resolve(handle, "ibv_alloc_pd", v, &api->alloc_pd) &&
            resolve(handle, "ibv_dealloc_pd", v, &api->dealloc_pd) &&
            resolve(handle, "ibv_reg_mr", v, &api->reg_mr);
  if (ok) {
    dlerror();  // optional entry: its absence is not an error
    // The result is dropped on purpose: a missing symbol leaves reg_dmabuf_mr null while ok stays
    // true. The lookup names no version, so it takes whichever default the library exports.
    resolve(handle, "ibv_reg_dmabuf_mr", nullptr, &api->reg_dmabuf_mr);
    ok = resolve(handle, "ibv_dereg_mr", v, &api->dereg_mr) &&
         resolve(handle, "ibv_create_cq", v, &api->create_cq) &&
         resolve(handle, "ibv_destroy_cq", v, &api->destroy_cq) &&
         resolve(handle, "ibv_create_qp", v, &api->create_qp) &&
         resolve(handle, "ibv_modify_qp", v, &api->modify_qp) &&
         resolve(handle, "ibv_destroy_qp", v, &api->destroy_qp) &&
         resolve(handle, "ibv_fork_init", v, &api->fork_init);
  }
  if (!ok) {
    // Once the handle is closed the resolved addresses may point into unmapped code, so the table
    // must not keep them.
    dlclose(handle);
    *api = VerbsApi{};
    return -2;
  }
  // Set only after every required lookup succeeded, so a failed load leaves the data path null too
  // and its wrappers return -3.
  api->post_send = &post_send_through_device;
  api->poll_cq = &poll_cq_through_device;
  return SUCCESS;
}

int load_mlx5dv_symbols(Mlx5Api* api, const std::vector<std::string>& names) {
  *api = Mlx5Api{};
  void* handle = open_first(names);
  if (handle == nullptr) {
    std::fputs("Failed to open libmlx5.so[.1]", stdout);
    std::fflush(stdout);
    return -1;
  }
  // Neither result is checked: the load still answers 1 with a null entry, and the wrapper for
  // that entry reports it when called.
  resolve(handle, "mlx5dv_query_qp_lag_port", kMlx5Version, &api->query_qp_lag_port);
  resolve(handle, "mlx5dv_modify_qp_lag_port", kMlx5Version, &api->modify_qp_lag_port);
  return 1;
}

// The saved result is read after call_once returns, so a thread that waited for another's load
// sees the finished value.
int ensure_ibv_loaded() {
  std::call_once(g_verbs_once,
                 [] { g_verbs_result = load_ibv_symbols(&g_verbs, default_ibv_library_names()); });
  return g_verbs_result;
}

int ensure_mlx5dv_loaded() {
  std::call_once(g_mlx5_once, [] {
    g_mlx5_result = load_mlx5dv_symbols(&g_mlx5, default_mlx5_library_names());
  });
  return g_mlx5_result;
}

// Shares its once flag with ensure_ibv_loaded, so whichever runs first decides the table for the
// whole process. A second install also returns false and changes nothing. A table may be partly
// filled: the wrapper of a null entry returns -3, except for the device list.
bool install_verbs_api(const VerbsApi& api) {
  bool installed = false;
  // The lambda runs before call_once returns, or not at all, so capturing locals by reference is
  // sound and installed stays false when the flag was already used.
  std::call_once(g_verbs_once, [&] {
    g_verbs = api;
    g_verbs_result = SUCCESS;
    installed = true;
  });
  return installed;
}

bool install_mlx5_api(const Mlx5Api& api) {
  bool installed = false;
  std::call_once(g_mlx5_once, [&] {
    g_mlx5 = api;
    g_mlx5_result = 1;
    installed = true;
  });
  return installed;
}

int wrap_ibv_fork_init() {
  if (g_verbs.fork_init == nullptr) return not_loaded();
  const int rc = g_verbs.fork_init();
  return rc != 0 ? call_failed("ibv_fork_init", false) : SUCCESS;
}

// Unlike the other wrappers, this one has no failure result: an unloaded library and a null list
// both come out as SUCCESS with a null list and a count of 0.
int wrap_ibv_get_device_list(struct ibv_device*** list, int* count) {
  *count = 0;
  *list = g_verbs.get_device_list != nullptr ? g_verbs.get_device_list(count) : nullptr;
  // The library may have written a count before returning null; resetting it keeps callers from
  // indexing a null list.
  if (*list == nullptr) *count = 0;
  return SUCCESS;
}

int wrap_ibv_free_device_list(struct ibv_device** list) {
  if (g_verbs.free_device_list == nullptr) return not_loaded();
  g_verbs.free_device_list(list);
  return SUCCESS;
}

// With a null entry it returns before *context is written, so the caller's pointer keeps its old
// value; after a failed open it is null. The other wrappers that create an object behave alike.
int wrap_ibv_open_device(struct ibv_context** context, struct ibv_device* device) {
  if (g_verbs.open_device == nullptr) return not_loaded();
  *context = g_verbs.open_device(device);
  return *context == nullptr ? call_failed("ibv_open_device", false) : SUCCESS;
}

int wrap_ibv_close_device(struct ibv_context* context) {
  if (g_verbs.close_device == nullptr) return not_loaded();
  // Only -1 counts as failure here, while the other integer-returning control calls treat any
  // nonzero value as one.
  return g_verbs.close_device(context) == -1 ? call_failed("ibv_close_device", false) : SUCCESS;
}

// The library's code reaches the log only: a result of 22 is logged through errno, and the caller
// gets -2.
int wrap_ibv_query_device(struct ibv_context* context, struct ibv_device_attr* attr) {
  if (g_verbs.query_device == nullptr) return not_loaded();
  const int rc = g_verbs.query_device(context, attr);
  return rc != 0 ? call_failed("ibv_query_device", true, rc) : SUCCESS;
}

int wrap_ibv_query_port(struct ibv_context* context, uint8_t port, struct ibv_port_attr* attr) {
  if (g_verbs.query_port == nullptr) return not_loaded();
  const int rc = g_verbs.query_port(context, port, attr);
  return rc != 0 ? call_failed("ibv_query_port", true, rc) : SUCCESS;
}

int wrap_ibv_query_gid(struct ibv_context* context, uint8_t port, int index, union ibv_gid* gid) {
  if (g_verbs.query_gid == nullptr) return not_loaded();
  const int rc = g_verbs.query_gid(context, port, index, gid);
  return rc != 0 ? call_failed("ibv_query_gid", true, rc) : SUCCESS;
}

int wrap_ibv_alloc_pd(struct ibv_pd** pd, struct ibv_context* context) {
  if (g_verbs.alloc_pd == nullptr) return not_loaded();
  *pd = g_verbs.alloc_pd(context);
  return *pd == nullptr ? call_failed("ibv_alloc_pd", true) : SUCCESS;
}

int wrap_ibv_dealloc_pd(struct ibv_pd* pd) {
  if (g_verbs.dealloc_pd == nullptr) return not_loaded();
  const int rc = g_verbs.dealloc_pd(pd);
  return rc != 0 ? call_failed("ibv_dealloc_pd", true, rc) : SUCCESS;
}

// A failed registration returns null rather than a code, so the logged reason is the errno set by
// the library.
int wrap_ibv_reg_mr(struct ibv_mr** mr, struct ibv_pd* pd, void* addr, size_t length, int access) {
  if (g_verbs.reg_mr == nullptr) return not_loaded();
  *mr = g_verbs.reg_mr(pd, addr, length, access);
  return *mr == nullptr ? call_failed("ibv_reg_mr", true) : SUCCESS;
}

int wrap_ibv_dereg_mr(struct ibv_mr* mr) {
  if (g_verbs.dereg_mr == nullptr) return not_loaded();
  const int rc = g_verbs.dereg_mr(mr);
  return rc != 0 ? call_failed("ibv_dereg_mr", true, rc) : SUCCESS;
}

int wrap_ibv_create_cq(struct ibv_cq** cq, struct ibv_context* context, int cqe, void* cq_context,
                       struct ibv_comp_channel* channel, int comp_vector) {
  if (g_verbs.create_cq == nullptr) return not_loaded();
  *cq = g_verbs.create_cq(context, cqe, cq_context, channel, comp_vector);
  return *cq == nullptr ? call_failed("ibv_create_cq", true) : SUCCESS;
}

int wrap_ibv_destroy_cq(struct ibv_cq* cq) {
  if (g_verbs.destroy_cq == nullptr) return not_loaded();
  const int rc = g_verbs.destroy_cq(cq);
  return rc != 0 ? call_failed("ibv_destroy_cq", true, rc) : SUCCESS;
}

int wrap_ibv_create_qp(struct ibv_qp** qp, struct ibv_pd* pd, struct ibv_qp_init_attr* attr) {
  if (g_verbs.create_qp == nullptr) return not_loaded();
  *qp = g_verbs.create_qp(pd, attr);
  return *qp == nullptr ? call_failed("ibv_create_qp", true) : SUCCESS;
}

int wrap_ibv_modify_qp(struct ibv_qp* qp, struct ibv_qp_attr* attr, int mask) {
  if (g_verbs.modify_qp == nullptr) return not_loaded();
  const int rc = g_verbs.modify_qp(qp, attr, mask);
  return rc != 0 ? call_failed("ibv_modify_qp", true, rc) : SUCCESS;
}

int wrap_ibv_destroy_qp(struct ibv_qp* qp) {
  if (g_verbs.destroy_qp == nullptr) return not_loaded();
  const int rc = g_verbs.destroy_qp(qp);
  return rc != 0 ? call_failed("ibv_destroy_qp", true, rc) : SUCCESS;
}

// Clearing *bad_wr first means a stale pointer from an earlier call is never taken for the refused
// request.
int wrap_ibv_post_send(struct ibv_qp* qp, struct ibv_send_wr* wr, struct ibv_send_wr** bad_wr,
                       int* library_code) {
  if (g_verbs.post_send == nullptr) return not_loaded();
  *bad_wr = nullptr;
  const int rc = g_verbs.post_send(qp, wr, bad_wr);
  // Stored on success as well, as 0, but left untouched when the entry is null. It is the only way
  // for a caller to get the code itself, since the return value folds every failure into -2.
  if (library_code != nullptr) *library_code = rc;
  return rc != 0 ? call_failed("ibv_post_send", true, rc) : SUCCESS;
}

int wrap_ibv_poll_cq(struct ibv_cq* cq, int num_entries, struct ibv_wc* wc) {
  if (g_verbs.poll_cq == nullptr) return not_loaded();
  const int n = g_verbs.poll_cq(cq, num_entries, wc);
  // Zero is a normal answer meaning no completion was ready. Negative library results become -2,
  // so they cannot be confused with a count.
  return n < 0 ? call_failed("ibv_poll_cq", false) : n;
}

namespace {

// Turns the library's 0 for success into this API's 1, and anything else into -1. The flush makes
// the message appear at once even when standard output is buffered.
int mlx5_call(int rc, const char* label) {
  if (rc == 0) return 1;
  std::printf("call to %s failed with error (%s)", label, std::strerror(errno));
  std::fflush(stdout);
  return -1;
}

// Reached both when no library was loaded and when one opened without this symbol, so it can
// follow a load that answered 1.
int mlx5_not_loaded() {
  std::fputs(kNotInitialized, stdout);
  std::fflush(stdout);
  return -1;
}

}  // namespace

int wrap_mlx5dv_query_qp_lag_port(struct ibv_qp* qp, uint8_t* port_num, uint8_t* active_port_num) {
  if (g_mlx5.query_qp_lag_port == nullptr) return mlx5_not_loaded();
  return mlx5_call(g_mlx5.query_qp_lag_port(qp, port_num, active_port_num),
                   "mlx5dv_internal_query_qp_lag_port");
}

int wrap_mlx5dv_modify_qp_lag_port(struct ibv_qp* qp, uint8_t port_num) {
  if (g_mlx5.modify_qp_lag_port == nullptr) return mlx5_not_loaded();
  return mlx5_call(g_mlx5.modify_qp_lag_port(qp, port_num), "mlx5dv_internal_modify_qp_lag_port");
}

}  // namespace marrowgate::communicator::misc
