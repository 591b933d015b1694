#pragma once

namespace otdr_core::filter {}  // namespace otdr_core::filter
