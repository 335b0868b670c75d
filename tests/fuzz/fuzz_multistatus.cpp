// libFuzzer target: a WebDAV multistatus reply as the core reads it. The
// input is the reply body. It goes through the XML reader, then through the
// readers that the listing, item, quota, operations and distribution
// exchanges use on the tree. A body that does not read leaves an empty tree;
// every response kept by href is the one that a look-up of that href finds;
// the operations listing names only responses that are no collection, in
// href order; a distribution version is found whole or not at all.
#include "core/core/webdav/webdav_side.h"
#include "fuzz/fuzz_input.h"

#include <string>
#include <vector>

using namespace velbox::core::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    xml_tree tree;
    if (!read_xml_text(body, tree)) {
        FUZZ_CHECK(tree.empty() && tree.data().empty());
        return 0;
    }

    multistatus_map responses;
    multistatus_responses(responses, tree);
    for (const auto& [href, response] : responses) {
        FUZZ_CHECK(!href.empty());
        FUZZ_CHECK(multistatus_href(*response) == href);
        FUZZ_CHECK(multistatus_find_response(tree, href) == response);
        (void)multistatus_find_ok_prop(*response);
        (void)multistatus_is_collection(*response);
    }
    // The root's own response, as the item and account exchanges look it up.
    if (const xml_tree* root = multistatus_find_response(tree, std::string()))
        (void)multistatus_find_ok_prop(*root);

    std::vector<listed_operation> operations;
    read_listed_operations(tree, operations);
    FUZZ_CHECK(operations.size() <= responses.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const auto found = responses.find(operations[i].href);
        FUZZ_CHECK(found != responses.end());
        FUZZ_CHECK(!multistatus_is_collection(*found->second));
        FUZZ_CHECK(i == 0 || operations[i - 1].href < operations[i].href);
    }

    std::string version, etag;
    if (read_distrib_version(tree, version, etag))
        FUZZ_CHECK(!version.empty() && !etag.empty());
    else
        FUZZ_CHECK(version.empty() && etag.empty());
    return 0;
}
