// The path tree of the sync index: one node per path component, children in
// path order, and all nodes on one circular pre-order list through the root,
// so that a subtree is one contiguous run and every step of a walk is O(1).
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/intrusive/set.hpp>

#include "core/util/path.h"

namespace velbox::core {

using util::path;

namespace trinity_tree_detail {
using hook =
    boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>,
                                    boost::intrusive::optimize_size<true>>;

// Splits a relative path into components the way the path type enumerates
// them: a leading "/" is a component, repeated "/" are skipped, a trailing
// "/" yields a final ".".
inline std::vector<std::string_view> components(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out.push_back(s.substr(0, 1));
        while (i < s.size() && s[i] == '/')
            ++i;
    }
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string_view::npos) {
            out.push_back(s.substr(i));
            break;
        }
        out.push_back(s.substr(i, j - i));
        while (j < s.size() && s[j] == '/')
            ++j;
        if (j == s.size()) {
            out.push_back(std::string_view("."));
            break;
        }
        i = j;
    }
    return out;
}

// The same split, one component at a time, without building a vector.
struct component_cursor {
    std::string_view s;
    std::size_t i = 0;
    int state = 0; // 0 start, 1 inside, 2 trailing "." pending, 3 done

    explicit component_cursor(std::string_view text) : s(text) {}
    bool next(std::string_view& out) {
        if (state == 0) {
            state = 1;
            if (!s.empty() && s[0] == '/') {
                out = s.substr(0, 1);
                while (i < s.size() && s[i] == '/')
                    ++i;
                return true;
            }
        }
        if (state == 2) {
            state = 3;
            out = std::string_view(".");
            return true;
        }
        if (state == 3 || i >= s.size()) {
            state = 3;
            return false;
        }
        std::size_t j = s.find('/', i);
        if (j == std::string_view::npos) {
            out = s.substr(i);
            i = s.size();
            state = 3;
            return true;
        }
        out = s.substr(i, j - i);
        while (j < s.size() && s[j] == '/')
            ++j;
        if (j == s.size())
            state = 2;
        i = j;
        return true;
    }
};
} // namespace trinity_tree_detail

template <class T>
struct trinity_tree_node : trinity_tree_detail::hook {
    struct name_less {
        bool operator()(const trinity_tree_node& a, const trinity_tree_node& b) const {
            return a.name < b.name;
        }
        bool operator()(const path& a, const trinity_tree_node& b) const { return a < b.name; }
        bool operator()(const trinity_tree_node& a, const path& b) const { return a.name < b; }
        // Same order as path's, on a component's text without building a path.
        bool operator()(std::string_view a, const trinity_tree_node& b) const {
            return util::path_text_less(a, b.name.native());
        }
        bool operator()(const trinity_tree_node& a, std::string_view b) const {
            return util::path_text_less(a.name.native(), b);
        }
    };
    using children_type =
        boost::intrusive::set<trinity_tree_node, boost::intrusive::compare<name_less>,
                              boost::intrusive::constant_time_size<false>>;

    path name;
    T value;
    trinity_tree_node* parent = nullptr;
    trinity_tree_node* prev = this;
    trinity_tree_node* next = this;
    std::uint64_t count = 1;
    children_type* children_ = nullptr;

    trinity_tree_node() = default;
    trinity_tree_node(const path& n, const T& v) : name(n), value(v) {}
    trinity_tree_node(path&& n, T&& v) : name(std::move(n)), value(std::move(v)) {}
    trinity_tree_node(const trinity_tree_node&) = delete;
    trinity_tree_node& operator=(const trinity_tree_node&) = delete;

    bool has_children() const { return children_ != nullptr; }
    trinity_tree_node* first_child() const {
        assert(children_ && children_->begin() != children_->end());
        return &*children_->begin();
    }
    trinity_tree_node* last_child() const { return &*children_->rbegin(); }
    trinity_tree_node* child(const path& n) const {
        if (!children_)
            return nullptr;
        auto it = children_->find(n, name_less());
        return it == children_->end() ? nullptr : &*it;
    }
    trinity_tree_node* child(std::string_view n) const {
        if (!children_)
            return nullptr;
        auto it = children_->find(n, name_less());
        return it == children_->end() ? nullptr : &*it;
    }
    // The last node of this node's subtree in pre-order.
    trinity_tree_node* last() {
        trinity_tree_node* n = this;
        while (n->children_)
            n = n->last_child();
        return n;
    }
    trinity_tree_node* next_sibling() const {
        if (!parent)
            return nullptr;
        auto it = parent->children_->iterator_to(const_cast<trinity_tree_node&>(*this));
        ++it;
        return it == parent->children_->end() ? nullptr : &*it;
    }
    trinity_tree_node* prev_sibling() const {
        if (!parent)
            return nullptr;
        auto it = parent->children_->iterator_to(const_cast<trinity_tree_node&>(*this));
        if (it == parent->children_->begin())
            return nullptr;
        --it;
        return &*it;
    }
    bool is_root() const { return parent == nullptr; }
};

template <class T>
class trinity_tree {
public:
    using node = trinity_tree_node<T>;

    trinity_tree() { root_.count = 0; }
    ~trinity_tree() { clear(); }
    trinity_tree(const trinity_tree&) = delete;
    trinity_tree& operator=(const trinity_tree&) = delete;

    node* root() { return &root_; }
    const node* root() const { return &root_; }
    node* end() { return &root_; }
    node* begin() { return root_.next; }
    std::uint64_t size() const { return root_.count; }
    bool empty() const { return root_.children_ == nullptr; }

    // The node for a path relative to start, or end.
    node* find(node* start, const path& p) {
        const std::string& s = p.native();
        if (s.empty())
            return end();
        node* cur = start;
        trinity_tree_detail::component_cursor comps(s);
        std::string_view c;
        while (comps.next(c)) {
            cur = cur->child(c);
            if (!cur)
                return end();
        }
        return cur;
    }
    node* find(const path& p) { return find(&root_, p); }

    // Inserts below start; the parent must exist.
    std::pair<node*, bool> insert(node* start, const path& p, const T& value) {
        std::string_view name;
        node* parent = parent_for(start, p, name);
        if (!parent)
            return {end(), false};
        if (node* existing = parent->child(name))
            return {existing, false};
        return insert_child(parent, path(std::string(name)), value);
    }

    // The existing parent of start/p and the last component's name, or null
    // when p is empty or a component before the last is missing.
    static node* parent_for(node* start, const path& p, std::string_view& name) {
        trinity_tree_detail::component_cursor comps(p.native());
        if (!comps.next(name))
            return nullptr;
        node* parent = start;
        std::string_view c;
        while (comps.next(c)) {
            parent = parent->child(name);
            if (!parent)
                return nullptr;
            name = c;
        }
        return parent;
    }

    std::pair<node*, bool> insert_child(node* parent, path&& name, T&& value) {
        if (node* existing = parent->child(name))
            return {existing, false};
        node* n = new node(std::move(name), std::move(value));
        link_child(parent, n, n, n);
        return {n, true};
    }

    std::pair<node*, bool> insert_child(node* parent, const path& name, const T& value) {
        if (node* existing = parent->child(name))
            return {existing, false};
        node* n = new node(name, value);
        link_child(parent, n, n, n);
        return {n, true};
    }

    // Removes the node with its subtree; returns the pre-order successor.
    node* erase(node* n) {
        if (n == end())
            return end();
        node* succ = unlink(n);
        destroy(n);
        return succ;
    }
    // The same, returning the next sibling (end when none).
    node* erase_sibling(node* n) {
        if (n == end())
            return end();
        node* sib = n->next_sibling();
        erase(n);
        return sib ? sib : end();
    }

    // Moves a node and everything below it to start/p; the nodes below keep
    // their identity, the moved node itself is new.
    std::pair<node*, bool> move(node* start, const path& p, trinity_tree& source, node* src) {
        if (src == source.end())
            return {end(), false};
        std::string_view last_name;
        node* parent = parent_for(start, p, last_name);
        if (!parent)
            return {end(), false};
        path name{std::string(last_name)};
        if (node* existing = parent->child(name))
            return {existing, false};
        node* n = new node(name, src->value);
        n->count = src->count;
        node* last = src->last();
        // Cut the source node and its run out of the source tree.
        source.unlink(src);
        // Take over the children and their run.
        n->children_ = src->children_;
        src->children_ = nullptr;
        node* run_last = n;
        if (n->children_) {
            for (node& c : *n->children_)
                c.parent = n;
            n->next = src->next;
            src->next->prev = n;
            run_last = last;
        }
        src->prev = src->next = src;
        delete src;
        link_child(parent, n, n, run_last);
        return {n, true};
    }

    void clear() {
        if (root_.children_) {
            destroy_children(&root_);
        }
        root_.prev = root_.next = &root_;
        root_.count = 0;
    }

    // Exchanges the whole contents (children, links, counts, root values) with another tree.
    template <class SwapValue>
    void swap_contents(trinity_tree& o, SwapValue swap_value) {
        std::swap(root_.children_, o.root_.children_);
        std::swap(root_.count, o.root_.count);
        fix_root_links(o);
        swap_value(root_.value, o.root_.value);
    }

    static std::string full_path(const node* n) {
        std::vector<const node*> chain;
        std::size_t len = 0;
        for (const node* c = n; c && c->parent; c = c->parent) {
            chain.push_back(c);
            len += c->name.native().size() + 1;
        }
        std::string out;
        out.reserve(len);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (!out.empty() && out.back() != '/')
                out += '/';
            out += (*it)->name.native();
        }
        return out;
    }

    // Full paths of nodes visited in pre-order, built incrementally from the
    // previous node's path instead of by walking up to the root each time.
    class preorder_paths {
    public:
        explicit preorder_paths(const node* root) { stack_.push_back({root, 0}); }
        // n must follow the previous node in pre-order (or be a child of root).
        const std::string& of(const node* n) {
            while (stack_.size() > 1 && stack_.back().first != n->parent)
                stack_.pop_back();
            if (stack_.back().first != n->parent)
                return text_ = full_path(n); // not on the walk: fall back
            text_.resize(stack_.back().second);
            if (!text_.empty() && text_.back() != '/')
                text_ += '/';
            text_ += n->name.native();
            stack_.push_back({n, text_.size()});
            return text_;
        }

    private:
        std::vector<std::pair<const node*, std::size_t>> stack_;
        std::string text_;
    };

    // Half-open range of strict descendants: [n->next, last(n)->next).
    static node* subtree_end(node* n) {
        if (!n->parent)
            return n;
        return n->last()->next;
    }

private:
    void fix_root_links(trinity_tree& o) {
        // Re-derive both roots' list links from their (swapped) children.
        node* a_first = root_.next;
        node* a_last = root_.prev;
        node* b_first = o.root_.next;
        node* b_last = o.root_.prev;
        bool a_had = a_first != &root_;
        bool b_had = b_first != &o.root_;
        if (b_had) {
            root_.next = b_first;
            root_.prev = b_last;
            b_first->prev = &root_;
            b_last->next = &root_;
        } else {
            root_.next = root_.prev = &root_;
        }
        if (a_had) {
            o.root_.next = a_first;
            o.root_.prev = a_last;
            a_first->prev = &o.root_;
            a_last->next = &o.root_;
        } else {
            o.root_.next = o.root_.prev = &o.root_;
        }
        if (root_.children_)
            for (node& c : *root_.children_)
                c.parent = &root_;
        if (o.root_.children_)
            for (node& c : *o.root_.children_)
                c.parent = &o.root_;
    }

    // Links n (count already set) under parent and splices the run
    // [n, run_last] into the pre-order list.
    void link_child(node* parent, node* n, node* first, node* run_last) {
        if (!parent->children_)
            parent->children_ = new typename node::children_type;
        auto res = parent->children_->insert(*n);
        (void)res;
        assert(res.second);
        n->parent = parent;
        node* prev_sib = n->prev_sibling();
        node* pred = parent;
        if (prev_sib)
            pred = prev_sib->last();
        node* next_sib = n->next_sibling();
        node* succ = next_sib ? next_sib : pred->next;
        pred->next = first;
        first->prev = pred;
        run_last->next = succ;
        succ->prev = run_last;
        for (node* a = parent; a; a = a->parent)
            a->count += n->count;
    }

    // Unlinks n with its subtree from its parent and the list; returns the
    // successor of the run. The subtree stays intact below n.
    node* unlink(node* n) {
        node* last = n->last();
        node* parent = n->parent;
        parent->children_->erase(parent->children_->iterator_to(*n));
        if (parent->children_->empty()) {
            delete parent->children_;
            parent->children_ = nullptr;
        }
        node* pred = n->prev;
        node* succ = last->next;
        pred->next = succ;
        succ->prev = pred;
        n->prev = last;
        last->next = n;
        for (node* a = parent; a; a = a->parent)
            a->count -= n->count;
        n->parent = nullptr;
        return succ;
    }

    void destroy_children(node* n) {
        auto* ch = n->children_;
        while (!ch->empty()) {
            node* c = &*ch->begin();
            ch->erase(ch->begin());
            destroy(c);
        }
        delete ch;
        n->children_ = nullptr;
    }

    void destroy(node* n) {
        if (n->children_)
            destroy_children(n);
        delete n;
    }

    node root_;
};

} // namespace velbox::core
