#pragma once

namespace otdr_core::report {}  // namespace otdr_core::report
