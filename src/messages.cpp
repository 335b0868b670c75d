#include "src/messages.h"

#include <boost/locale/generator.hpp>
#include <boost/locale/localization_backend.hpp>
#include <boost/locale/message.hpp>

namespace velbox {

std::locale make_user_locale(const std::string& name, const std::string& catalogue_root) {
    auto backends = boost::locale::localization_backend_manager::global();
    backends.select("std");
    boost::locale::generator generate(backends);
    generate.add_messages_path(catalogue_root);
    generate.add_messages_domain("velbox");
    return generate(name);
}

std::string translate(const char* context, const std::string& id) {
    const std::locale current;
    if (!std::has_facet<boost::locale::message_format<char>>(current)) {
        return id; // no catalogue set up: the id is the text
    }
    return context ? boost::locale::translate(std::string(context), id).str(current)
                   : boost::locale::translate(id).str(current);
}

} // namespace velbox
