#pragma once

namespace otdr_core::sor {}  // namespace otdr_core::sor
