// The core side of the sync index: index actions turned into tasks, the
// reduce, listing and remote-index queues, the state file's writer and
// reader, the remote index download, the local listing task and the digest
// tasks.
#pragma once

#include "core/core/local/local_side.h"

namespace velbox::core::detail {

class sync_side : public local_side {
    friend struct core_test_access;

protected:
    sync_side();
    ~sync_side() override;
};

} // namespace velbox::core::detail
