// The request record of the internet test's probes, built whole, and the
// shared state of one run of the internet test.
#pragma once

#include "core/core/object/generic_request_info.h"

#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace velbox::core {

// The whole record: the URL split as generic_request_info::from_url does,
// then the headers, the body and the direct flag (`bypass_proxy`).
std::shared_ptr<generic_request_info>
make_generic_request_info(const std::string& method, const std::string& url,
                          const http::header_map& headers, const std::string& body, bool direct);

// Guarded by its own mutex: which probe URLs answered 204 (bits 0 and 1),
// the probes still waiting, the run's direct flag, and whether the first URL
// was asked again.
struct internet_test_context {
    std::uint32_t answered = 0;
    std::int32_t outstanding = 0;
    bool direct = false;
    bool reprobed = false;
    boost::mutex lock;
};
std::shared_ptr<internet_test_context> make_internet_test_context(std::int32_t outstanding,
                                                                  bool direct);

} // namespace velbox::core
