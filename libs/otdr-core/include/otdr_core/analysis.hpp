#pragma once

namespace otdr_core::analysis {}  // namespace otdr_core::analysis
