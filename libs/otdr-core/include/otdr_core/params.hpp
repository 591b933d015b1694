#pragma once

namespace otdr_core::params {}  // namespace otdr_core::params
