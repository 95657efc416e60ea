#pragma once

// Futures and promises. A Promise<T> is fulfilled once with a Try<T> (a value or an error
// status); its Future<T> runs continuations added with then() inline on the fulfilling thread,
// or on the executor given with via(). A continuation runs under the request context that was
// current when it was added. A promise destroyed unfulfilled (for example inside work that a
// stopped executor dropped) completes its future with a Cancelled error, "Broken promise for type
// name `T`" (T without its namespaces), so waiters never hang.

#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/executor.h"
#include "core/common/request_context.h"

namespace marrowgate::common {

// The value of a future that carries no value.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

// The outcome of asynchronous work: a value or a non-OK status.
template <typename T>
using Try = absl::StatusOr<T>;

template <typename T>
class Future;
template <typename T>
class Promise;
class Timekeeper;

namespace future_detail {

template <typename T>
struct IsFuture : std::false_type {};
template <typename T>
struct IsFuture<Future<T>> : std::true_type {
  using Inner = T;
};
template <typename T>
struct IsStatusOr : std::false_type {};
template <typename T>
struct IsStatusOr<absl::StatusOr<T>> : std::true_type {
  using Inner = T;
};

// `name` (a demangled type name) without the namespaces and classes that qualify it: the part
// after the last "::" outside template arguments and parentheses.
inline std::string unqualified_type_name(std::string_view name) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if ((c == '>' || c == ')') && depth > 0) --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return std::string(name.substr(start));
}

// The name of T as a broken promise of T gives it ("HomeBatchGetRpcResult" for a type
// marrowgate::daemon::...::HomeBatchGetRpcResult).
template <typename T>
std::string promise_type_name() {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status), std::free);
  return unqualified_type_name(status == 0 && demangled != nullptr ? demangled.get()
                                                                   : typeid(T).name());
}

// The error of a promise of T destroyed unfulfilled.
template <typename T>
absl::Status broken_promise() {
  return absl::CancelledError(
      absl::StrCat("Broken promise for type name `", promise_type_name<T>(), "`"));
}

inline absl::Status status_from_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return absl::InternalError(absl::StrCat("continuation threw: ", e.what()));
  } catch (...) {
    return absl::InternalError("continuation threw a non-exception");
  }
}

template <typename T>
class Core {
 public:
  using Callback = absl::AnyInvocable<void(Try<T>)>;

  void set_result(Try<T> result) {
    Callback callback;
    Executor::KeepAlive executor;
    std::shared_ptr<RequestContext> context;
    {
      absl::MutexLock lock(&mu_);
      if (result_.has_value() || consumed_) return;
      if (!callback_) {
        result_.emplace(std::move(result));
        return;
      }
      consumed_ = true;
      callback = std::move(callback_);
      executor = std::move(callback_executor_);
      context = std::move(callback_context_);
    }
    dispatch_(std::move(callback), std::move(executor), std::move(context), std::move(result));
  }

  // `use_executor` false runs the callback inline whatever via() said.
  void set_callback(Callback callback, bool use_executor) {
    Executor::KeepAlive executor;
    std::shared_ptr<RequestContext> context = RequestContext::save_context();
    std::optional<Try<T>> ready;
    {
      absl::MutexLock lock(&mu_);
      if (use_executor) executor = executor_;
      if (!result_.has_value()) {
        callback_ = std::move(callback);
        callback_executor_ = std::move(executor);
        callback_context_ = std::move(context);
        return;
      }
      consumed_ = true;
      ready.emplace(std::move(*result_));
      result_.reset();
    }
    dispatch_(std::move(callback), std::move(executor), std::move(context), std::move(*ready));
  }

  void set_executor(Executor::KeepAlive executor) {
    absl::MutexLock lock(&mu_);
    executor_ = std::move(executor);
  }
  Executor::KeepAlive executor() const {
    absl::MutexLock lock(&mu_);
    return executor_;
  }

  bool ready() const {
    absl::MutexLock lock(&mu_);
    return result_.has_value();
  }

  bool wait(absl::Duration timeout) const {
    absl::MutexLock lock(&mu_);
    auto has_result = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return result_.has_value(); };
    if (timeout == absl::InfiniteDuration()) {
      mu_.Await(absl::Condition(&has_result));
      return true;
    }
    return mu_.AwaitWithTimeout(absl::Condition(&has_result), timeout);
  }

  Try<T> take() {
    absl::MutexLock lock(&mu_);
    Try<T> out = std::move(*result_);
    result_.reset();
    consumed_ = true;
    return out;
  }

 private:
  static void dispatch_(Callback callback, Executor::KeepAlive executor,
                        std::shared_ptr<RequestContext> context, Try<T> result) {
    auto run = [callback = std::move(callback), context = std::move(context),
                result = std::move(result)]() mutable {
      RequestContextScopeGuard guard(std::move(context));
      callback(std::move(result));
    };
    if (executor) {
      executor->add(std::move(run));
    } else {
      run();
    }
  }

  mutable absl::Mutex mu_;
  std::optional<Try<T>> result_ ABSL_GUARDED_BY(mu_);
  bool consumed_ ABSL_GUARDED_BY(mu_) = false;
  Callback callback_ ABSL_GUARDED_BY(mu_);
  Executor::KeepAlive executor_ ABSL_GUARDED_BY(mu_);
  Executor::KeepAlive callback_executor_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<RequestContext> callback_context_ ABSL_GUARDED_BY(mu_);
};

}  // namespace future_detail

// The producing side. Movable, not copyable. Fulfil it once; later attempts are ignored.
template <typename T>
class Promise {
 public:
  Promise() : core_(std::make_shared<future_detail::Core<T>>()) {}
  Promise(Promise&& other) noexcept
      : core_(std::move(other.core_)), fulfilled_(std::exchange(other.fulfilled_, true)) {}
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      break_();
      core_ = std::move(other.core_);
      fulfilled_ = std::exchange(other.fulfilled_, true);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { break_(); }

  // Once per promise.
  Future<T> get_future() { return Future<T>(core_); }

  void set_try(Try<T> result) {
    if (core_ == nullptr || std::exchange(fulfilled_, true)) return;
    core_->set_result(std::move(result));
  }
  void set_value(T value) { set_try(Try<T>(std::move(value))); }
  void set_error(absl::Status status) {
    if (status.ok()) status = absl::InternalError("promise failed with an OK status");
    set_try(Try<T>(std::move(status)));
  }

 private:
  void break_() {
    if (core_ != nullptr && !fulfilled_) set_try(Try<T>(future_detail::broken_promise<T>()));
  }

  std::shared_ptr<future_detail::Core<T>> core_;
  bool fulfilled_ = false;
};

// The consuming side. Movable, not copyable; then(), get() and within() consume it.
template <typename T>
class Future {
 public:
  using value_type = T;

  Future() = default;
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  bool valid() const { return core_ != nullptr; }
  bool is_ready() const { return core_ != nullptr && core_->ready(); }

  // Continuations added after this run on `executor`; dropped work breaks their promises.
  Future<T> via(Executor::KeepAlive executor) && {
    core_->set_executor(std::move(executor));
    return std::move(*this);
  }

  // `func` takes Try<T> and returns R, absl::StatusOr<R>, absl::Status (Future<Unit>), void
  // (Future<Unit>) or Future<R>. A thrown exception becomes an Internal error.
  template <typename F>
  auto then(F&& func) && {
    using R0 = std::invoke_result_t<F, Try<T>>;
    using R = typename Result<R0>::type;
    Promise<R> promise;
    Future<R> out = promise.get_future();
    out.core_->set_executor(core_->executor());
    core_->set_callback(
        [promise = std::move(promise), func = std::forward<F>(func)](Try<T> in) mutable {
          apply_<R0>(func, std::move(in), std::move(promise));
        },
        /*use_executor=*/true);
    core_.reset();
    return out;
  }

  // Like then(), but `func` takes T and is skipped when this future failed.
  template <typename F>
  auto then_value(F&& func) && {
    using R0 = std::invoke_result_t<F, T>;
    return std::move(*this).then([func = std::forward<F>(func)](Try<T> in) mutable {
      using R = typename Result<R0>::type;
      if constexpr (future_detail::IsFuture<R0>::value) {
        if (!in.ok()) return make_error_future<R>(in.status());
        return func(std::move(*in));
      } else {
        if (!in.ok()) return Try<R>(in.status());
        return call_<R0>(func, std::move(*in));
      }
    });
  }

  // Completes with DeadlineExceeded when this future is not ready `timeout` after the call,
  // timed by `timekeeper` (defined in timekeeper.h).
  Future<T> within(absl::Duration timeout, Timekeeper* timekeeper) &&;

  // Blocks until ready or `timeout`; true when ready.
  bool wait(absl::Duration timeout = absl::InfiniteDuration()) const {
    return core_->wait(timeout);
  }
  Try<T> get() && {
    core_->wait(absl::InfiniteDuration());
    return take_();
  }
  // DeadlineExceeded when not ready within `timeout`; the future is consumed either way.
  Try<T> get(absl::Duration timeout) && {
    if (!core_->wait(timeout)) {
      core_.reset();
      return Try<T>(absl::DeadlineExceededError("future wait timed out"));
    }
    return take_();
  }

  template <typename U>
  static Future<U> make_error_future(absl::Status status) {
    Promise<U> promise;
    Future<U> out = promise.get_future();
    promise.set_error(std::move(status));
    return out;
  }

 private:
  template <typename U>
  friend class Future;
  friend class Promise<T>;
  template <typename U>
  friend Future<std::vector<Try<U>>> collect_all(std::vector<Future<U>> futures);

  explicit Future(std::shared_ptr<future_detail::Core<T>> core) : core_(std::move(core)) {}

  Try<T> take_() {
    auto core = std::move(core_);
    return core->take();
  }

  // The value type of the future that a continuation returning R0 produces.
  template <typename R0, typename = void>
  struct Result {
    using type = R0;
  };
  template <typename R0>
  struct Result<R0, std::enable_if_t<std::is_void_v<R0> || std::is_same_v<R0, absl::Status>>> {
    using type = Unit;
  };
  template <typename R0>
  struct Result<R0, std::enable_if_t<future_detail::IsStatusOr<R0>::value>> {
    using type = typename future_detail::IsStatusOr<R0>::Inner;
  };
  template <typename R0>
  struct Result<R0, std::enable_if_t<future_detail::IsFuture<R0>::value>> {
    using type = typename future_detail::IsFuture<R0>::Inner;
  };

  // Calls a continuation that does not return a future and turns what it returns or throws into
  // the next future's result.
  template <typename R0, typename F, typename In>
  static Try<typename Result<R0>::type> call_(F& func, In&& in) {
    using R = typename Result<R0>::type;
    try {
      if constexpr (std::is_void_v<R0>) {
        func(std::forward<In>(in));
        return Unit{};
      } else if constexpr (std::is_same_v<R0, absl::Status>) {
        absl::Status status = func(std::forward<In>(in));
        if (!status.ok()) return Try<Unit>(std::move(status));
        return Unit{};
      } else if constexpr (future_detail::IsStatusOr<R0>::value) {
        return func(std::forward<In>(in));
      } else {
        return Try<R>(func(std::forward<In>(in)));
      }
    } catch (...) {
      return Try<R>(future_detail::status_from_current_exception());
    }
  }

  // Runs a continuation for then() and fulfils the next promise from it. The continuation, and
  // all it holds, goes before the promise is fulfilled: a waiter that sees the future complete
  // finds nothing still held by the work that completed it (a task, a source, the last holder of
  // a replica's memory).
  template <typename R0, typename F>
  static void apply_(F& func, Try<T> in, Promise<typename Result<R0>::type> promise) {
    using R = typename Result<R0>::type;
    if constexpr (!future_detail::IsFuture<R0>::value) {
      Try<R> out = [&] {
        F once = std::move(func);
        return call_<R0>(once, std::move(in));
      }();
      promise.set_try(std::move(out));
    } else {
      R0 inner;
      try {
        F once = std::move(func);
        inner = once(std::move(in));
      } catch (...) {
        promise.set_error(future_detail::status_from_current_exception());
        return;
      }
      inner.core_->set_callback([promise = std::move(promise)](
                                    Try<R> result) mutable { promise.set_try(std::move(result)); },
                                /*use_executor=*/false);
    }
  }

  std::shared_ptr<future_detail::Core<T>> core_;
};

template <typename T>
Future<T> make_future(T value) {
  Promise<T> promise;
  Future<T> out = promise.get_future();
  promise.set_value(std::move(value));
  return out;
}

template <typename T>
Future<T> make_future(Try<T> result) {
  Promise<T> promise;
  Future<T> out = promise.get_future();
  promise.set_try(std::move(result));
  return out;
}

// Completes, once every input has completed, with their results in input order. An empty input
// gives a ready future.
template <typename T>
Future<std::vector<Try<T>>> collect_all(std::vector<Future<T>> futures) {
  struct State {
    explicit State(size_t n) : results(n, Try<T>(absl::UnknownError("not completed"))) {}
    ~State() { promise.set_value(std::move(results)); }
    std::vector<Try<T>> results;
    Promise<std::vector<Try<T>>> promise;
  };
  auto state = std::make_shared<State>(futures.size());
  Future<std::vector<Try<T>>> out = state->promise.get_future();
  for (size_t i = 0; i < futures.size(); ++i) {
    // Each input writes only its own slot; the promise is fulfilled when the last reference to
    // the state goes, that is after every input has completed.
    futures[i].core_->set_callback(
        [state, i](Try<T> result) { state->results[i] = std::move(result); },
        /*use_executor=*/false);
  }
  return out;
}

}  // namespace marrowgate::common
