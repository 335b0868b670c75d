/*
 * Turns the daemon's status object into the text shown to the user, one section after another:
 * progress, core status, folder, quota and last items. Types are checked before values are read,
 * since jsoncpp throws on a wrong conversion; a section with unexpected content is left out or
 * replaced by a fallback line instead of failing the report.
 */
#include "src/status_report.h"

#include "src/messages.h"
#include "src/user_texts.h"

namespace velbox {

namespace {

// jsoncpp's object and array tests also admit null.
bool object_or_null(const Json::Value& v) {
    return v.type() == Json::objectValue || v.type() == Json::nullValue;
}

// True when v is an object that holds each name as a string; a number such as 50 does not count.
// The type test comes first because isMember may not be called on, say, an array.
bool strings(const Json::Value& v, std::initializer_list<const char*> names) {
    if (v.type() != Json::objectValue)
        return false;
    for (const char* n : names)
        if (!v.isMember(n) || !v[n].isString())
            return false;
    return true;
}

std::string line(const char* id, const std::string& arg) {
    return format_text(context::status, id, arg) + "\n";
}

} // namespace

bool format_status(const Json::Value& s, std::string& out) {
    if (s.type() == Json::nullValue)
        return false;
    // Anything else than an object renders as one without members.
    const Json::Value empty(Json::objectValue);
    // Indexing a string or number by name would fail, while a const object yields null for a
    // missing member. v is a reference, so empty has to live as long as it does.
    const Json::Value& v = s.type() == Json::objectValue ? s : empty;
    std::string text;

    const Json::Value& size = v["size_status"];
    if (strings(size, {"size_completed", "size_total", "size_percent"}))
        text += format_text(context::status, "Sync progress: {1}/ {2} ({3} %)",
                        size["size_completed"].asString(), size["size_total"].asString(),
                        size["size_percent"].asString()) +
                "\n";

    const Json::Value& access = v["internet_access"];
    // Three outcomes: a missing or wrongly typed member reports no internet access, a complete
    // object gives the core's status, and a null or incomplete object prints nothing.
    if (!v.isMember("internet_access") || !object_or_null(access)) {
        text += line("Synchronization core status: {1}",
                     translate(context::core_status, "no internet access"));
    } else if (access.type() == Json::objectValue && access["core_status"].isInt() &&
               access["core_error"].isInt() && access["core_path"].isString()) {
        const int status = access["core_status"].asInt();
        text += line("Synchronization core status: {1}", core_status_name(status));
        // Only status 4 brings the error line, and the path line follows only if the path is not
        // empty.
        if (status == 4) {
            text += line("Error: {1}", core_error_text(access["core_error"].asInt()));
            const std::string path = access["core_path"].asString();
            if (!path.empty())
                text += line("Path: '{1}'", path);
        }
    }

    if (v["sync_dir"].isString())
        text += line("Path to Velbox directory: '{1}'", v["sync_dir"].asString());

    const Json::Value& quota = v["quota_info"];
    // The same distinction as for internet_access: an explicit null prints nothing, while a
    // missing member prints the fallback text.
    if (!v.isMember("quota_info") || !object_or_null(quota)) {
        text += translate(context::status, "\tThe quota has not been received yet.") + "\n";
    } else if (strings(quota, {"total", "used", "available", "max", "trash_size"})) {
        text += format_text(context::status,
                        "\tTotal: {1}\n\tUsed: {2}\n\tAvailable: {3}\n\tMax file size: {4}\n\tTrash "
                        "size: {5}\n",
                        quota["total"].asString(), quota["used"].asString(),
                        quota["available"].asString(), quota["max"].asString(),
                        quota["trash_size"].asString()) +
                "\n";
    }

    text += translate(context::status, "Last synchronized items:") + "\n";
    const Json::Value& items = v["item_complete"];
    bool listed = false;
    if (items.type() == Json::arrayValue) {
        for (const auto& item : items) {
            // An element the daemon never sends is passed over.
            if (item.type() != Json::objectValue ||
                !(item["path"].isString() || item["path"].isNull()))
                continue;
            // asBool throws on a string, hence the test before it; an item whose is_file is
            // missing or unusable is shown as a directory.
            const bool file = item["is_file"].isConvertibleTo(Json::booleanValue) &&
                              item["is_file"].asBool();
            text += "\t" + line(file ? "file: '{1}'" : "directory: '{1}'", item["path"].asString());
            listed = true;
        }
    }
    // "None." stands for an empty, missing or non-array list. An array such as [5], whose elements
    // were all passed over, leaves the heading alone.
    if (!listed && !(items.type() == Json::arrayValue && !items.empty()))
        text += "\t" + translate(context::status, "None.") + "\n";
    // Assigned last, so an exception on the way leaves the caller's string as it was.
    out = text;
    return true;
}

} // namespace velbox
