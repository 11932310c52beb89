// Binding helpers shared by every module.
#pragma once

#include <nanobind/nanobind.h>

namespace zrv::host {

// A parameter that accepts any value, None included: conversion happens in
// the function body, through the host, so every value fails (or passes) the
// way the function itself says.
inline auto arg(const char* name) { return nanobind::arg(name).none(); }

}  // namespace zrv::host
