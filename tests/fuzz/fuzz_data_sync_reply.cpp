// libFuzzer target: the replies of the data-sync service. Byte 0: bits 0-1
// the exchange (0 database information, 1 snapshot, 2 creation, 3 a deltas
// reply onto a mirrored database), bits 2-5 the status from the table
// below, bit 6 a logger on the client. The other bytes are the reply body;
// for a deltas reply they are the mirror's snapshot, a NUL byte, then the
// deltas reply.
// The client answers each request once: success exactly for an accepted
// status with a body that reads, and then with a whole value. The texts of a
// snapshot go back into a delta's request body unchanged. A mirror either
// takes a deltas reply or keeps its data, and what it keeps can always be
// written out again as JSON.
#include "core/tablecast/tablecast_manager/tablecast_db.h"
#include "core/tablecast/tablecast_manager/tablecast_manager.h"
#include "core/util/json_depth.h"
#include "fuzz/fuzz_input.h"

#include <boost/property_tree/json_parser.hpp>

#include <exception>
#include <sstream>
#include <string>
#include <vector>

using namespace velbox::tablecast;
namespace pt = boost::property_tree;
namespace fuzz = velbox::fuzz;

namespace {

const std::int64_t statuses[] = {200, 201, 202, 204, 400, 401, 404, 409,
                                 410, 412, 429, 500, 503, 302, 0,   299};

// Keeps the completion, which the target runs once the request has gone out.
class held_transport : public tablecast_http_client {
public:
    void send(const std::shared_ptr<generic_request_info>&, int, completion done) override {
        FUZZ_CHECK(!done_);
        done_ = std::move(done);
    }
    void answer(std::shared_ptr<generic_response_info> reply) {
        FUZZ_CHECK(done_ != nullptr);
        auto done = std::move(done_);
        done_ = nullptr;
        done(boost::system::error_code(), reply);
    }

private:
    completion done_;
};

class counting_logger : public tablecast_logger {
public:
    void log(const std::string& entry) override { bytes += entry.size(); }
    std::size_t bytes = 0;
};

bool writable(const pt::ptree& t) {
    try {
        std::ostringstream out;
        pt::write_json(out, t, false);
        return true;
    } catch (const pt::ptree_error&) {
        return false;
    }
}

// The texts of the snapshot's values go into a delta and come back out of
// its request body as they were.
void check_delta_body(const database_snapshot& s) {
    database_delta delta;
    delta.delta_id = s.database_id;
    std::vector<std::string> texts;
    for (const database_record& r : *s.records) {
        record_change rc;
        rc.kind = record_set;
        rc.collection_id = r.collection_id;
        rc.record_id = r.record_id;
        for (const database_record_field& f : *r.fields) {
            if (f.value.kind == not_yet_supported_type)
                continue;
            rc.changes->push_back(field_change{field_set, f.field_id, f.value});
            pt::ptree written;
            f.value.serialize_to_ptree(written);
            const database_record_field_value again(written);
            FUZZ_CHECK(again.kind == f.value.kind);
            if (f.value.kind != double_type)
                FUZZ_CHECK(again.value == f.value.value);
        }
        delta.changes->push_back(rc);
    }
    const std::string body = delta.to_json();
    FUZZ_CHECK(body.find_first_of("\r\n") == std::string::npos);
    pt::ptree tree;
    std::istringstream in(body);
    pt::read_json(in, tree);
    FUZZ_CHECK(tree.get<std::string>(pt::ptree::path_type("delta_id", '\0')) == delta.delta_id);
    const pt::ptree& changes = tree.get_child("changes");
    FUZZ_CHECK(changes.size() == delta.changes->size());
    auto rc = delta.changes->begin();
    for (const auto& [unused, c] : changes) {
        FUZZ_CHECK(c.get<std::string>(pt::ptree::path_type("record_id", '\0')) == rc->record_id);
        FUZZ_CHECK(c.get<std::string>(pt::ptree::path_type("collection_id", '\0')) ==
                   rc->collection_id);
        const pt::ptree& fields = c.get_child("changes");
        FUZZ_CHECK(fields.size() == rc->changes->size());
        auto fc = rc->changes->begin();
        for (const auto& [unused_name, f] : fields) {
            FUZZ_CHECK(f.get<std::string>(pt::ptree::path_type("field_id", '\0')) == fc->field_id);
            ++fc;
        }
        ++rc;
    }
}

template <class Value>
void check_answer(int calls, tablecast_op_result result, std::int64_t status, bool accepted,
                  bool reads, const std::shared_ptr<Value>& value, std::int64_t reply_status) {
    FUZZ_CHECK(calls == 1);
    if (reply_status == 0) {
        FUZZ_CHECK(result == op_failure && !value);
    } else if (!accepted) {
        FUZZ_CHECK(result == op_http_error && status == reply_status && !value);
    } else {
        FUZZ_CHECK(result == (reads ? op_success : op_failure));
        FUZZ_CHECK((value != nullptr) == reads);
    }
}

// A deltas reply onto a mirror whose data is the snapshot (the restore
// mirror reads both through the REST client's bounded reader).
void apply_deltas(const std::string& snapshot, const std::string& deltas) {
    pt::ptree data, response;
    try {
        velbox::util::read_json_bounded(snapshot, data);
        velbox::util::read_json_bounded(deltas, response);
    } catch (const pt::ptree_error&) {
        return;
    }
    if (!writable(data))
        return;
    velbox::core::detail::tablecast_db db("db");
    db.data = data;
    // The pages of one update: each reply again, as long as more are asked for.
    for (int page = 0; page < 3; ++page) {
        const pt::ptree before = db.data;
        bool applied = false;
        try {
            applied = db.apply_deltas(response);
        } catch (const std::exception&) {
            return; // the mirror drops its data and reads a snapshot
        }
        if (!applied) {
            FUZZ_CHECK(!db.updater);
            FUZZ_CHECK(db.data == before);
            return;
        }
        FUZZ_CHECK(writable(db.data));
        if (!db.updater)
            return;
        FUZZ_CHECK(db.data == before);
        FUZZ_CHECK(writable(db.updater->data));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    const std::uint8_t control = in.byte();
    const int exchange = control & 3;
    const std::int64_t status = statuses[(control >> 2) & 15];
    const bool logged = control & 64;
    std::string body = in.rest();

    if (exchange == 3) {
        const auto nul = body.find('\0');
        if (nul != std::string::npos)
            apply_deltas(body.substr(0, nul), body.substr(nul + 1));
        return 0;
    }

    auto transport = std::make_shared<held_transport>();
    auto manager = make_tablecast_manager(transport, "token");
    auto logger = std::make_shared<counting_logger>();
    if (logged)
        manager->set_logger(logger);
    auto reply = std::make_shared<generic_response_info>();
    reply->status = status;
    reply->body = body;

    int calls = 0;
    tablecast_op_result result = op_failure;
    std::int64_t answered = -1;
    if (exchange == 1) {
        std::shared_ptr<database_snapshot> snapshot;
        manager->get_database_snapshot("db", app_context,
                                       [&](tablecast_op_result r, std::int64_t s,
                                           const std::shared_ptr<database_snapshot>& v) {
                                           ++calls;
                                           result = r;
                                           answered = s;
                                           snapshot = v;
                                       });
        FUZZ_CHECK(calls == 0);
        transport->answer(reply);
        bool reads = true;
        try {
            database_snapshot::from_json(body);
        } catch (const tablecast_exception&) {
            reads = false;
        }
        check_answer(calls, result, answered, status == 200, reads, snapshot, status);
        if (snapshot) {
            FUZZ_CHECK(snapshot->records != nullptr);
            for (const database_record& r : *snapshot->records)
                FUZZ_CHECK(r.fields != nullptr);
            check_delta_body(*snapshot);
        }
    } else {
        std::shared_ptr<database_info> info;
        const auto handler = [&](tablecast_op_result r, std::int64_t s,
                                 const std::shared_ptr<database_info>& v) {
            ++calls;
            result = r;
            answered = s;
            info = v;
        };
        if (exchange == 0)
            manager->get_database_info("db", user_context, handler);
        else
            manager->create_database("db", app_context, handler);
        FUZZ_CHECK(calls == 0);
        transport->answer(reply);
        bool reads = true;
        try {
            database_info::from_json(body);
        } catch (const tablecast_exception&) {
            reads = false;
        }
        const bool accepted = status == 200 || (exchange == 2 && status == 201);
        check_answer(calls, result, answered, accepted, reads, info, status);
    }
    if (logged)
        FUZZ_CHECK(logger->bytes > 0);
    return 0;
}
