#pragma once

namespace otdr_core::vfl {}  // namespace otdr_core::vfl
