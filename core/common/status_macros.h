#pragma once

#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

// MG_RETURN_IF_ERROR(expr): evaluates an absl::Status expression once and returns it from the
// enclosing function when it is not OK.
#define MG_RETURN_IF_ERROR(expr)                   \
  do {                                             \
    ::absl::Status _mg_status = (expr);            \
    if (!_mg_status.ok()) return _mg_status;       \
  } while (false)

#define MG_STATUS_MACROS_CONCAT_INNER_(a, b) a##b
#define MG_STATUS_MACROS_CONCAT_(a, b) MG_STATUS_MACROS_CONCAT_INNER_(a, b)

#define MG_ASSIGN_OR_RETURN_IMPL_(statusor, lhs, rexpr) \
  auto statusor = (rexpr);                              \
  if (!statusor.ok()) return std::move(statusor).status(); \
  lhs = std::move(statusor).value()

// MG_ASSIGN_OR_RETURN(lhs, expr): evaluates an absl::StatusOr<T> expression; on error returns its
// status, otherwise moves the value into lhs, which may be a declaration ("auto x") or an lvalue.
// Expands to several statements: do not use it as the body of an unbraced if.
#define MG_ASSIGN_OR_RETURN(lhs, rexpr) \
  MG_ASSIGN_OR_RETURN_IMPL_(MG_STATUS_MACROS_CONCAT_(_mg_statusor_, __COUNTER__), lhs, rexpr)
