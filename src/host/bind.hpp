// Binding helpers shared by every module, and ZRV_MODULE, which every
// module's init uses (host/module_init.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include "host/module_init.hpp"

namespace zrv::host {

// A parameter that accepts any value, None included: conversion happens in
// the function body, through the host, so every value fails (or passes) the
// way the function itself says.
inline auto arg(const char* name) { return nanobind::arg(name).none(); }

}  // namespace zrv::host
