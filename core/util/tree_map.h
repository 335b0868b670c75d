// Per-path data kept as a tree of path components, so that a folder and
// everything below it can be found, walked, counted and removed together.
// Iteration is depth-first pre-order through prev/next links; the root is
// the end position and its count follows the number of nodes in the tree.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/intrusive/rbtree.hpp>

#include "core/util/path.h"

namespace velbox::util {

struct _Tree_map_node_hook_tag;

template <class _Kty, class _Ty, class _Pred>
struct _Tree_map_node;

namespace detail {

template <class _Kty, class _Ty, class _Pred>
using tree_map_hook =
    boost::intrusive::set_base_hook<boost::intrusive::tag<_Tree_map_node_hook_tag>,
                                    boost::intrusive::link_mode<boost::intrusive::safe_link>>;

template <class Node>
struct tree_map_key_of {
    using type = typename Node::key_type;
    const type& operator()(const Node& n) const noexcept { return n.key; }
};

template <class _Kty, class _Ty, class _Pred>
using tree_map_children = boost::intrusive::rbtree<
    _Tree_map_node<_Kty, _Ty, _Pred>, boost::intrusive::base_hook<tree_map_hook<_Kty, _Ty, _Pred>>,
    boost::intrusive::constant_time_size<false>, boost::intrusive::compare<_Pred>,
    boost::intrusive::key_of_value<tree_map_key_of<_Tree_map_node<_Kty, _Ty, _Pred>>>>;

// Compares a stored path key with one component of a path being looked up,
// without building a path for the component.
template <class _Kty, class _Pred>
struct tree_map_component_less {
    static constexpr bool direct =
        std::is_same_v<_Kty, path> &&
        (std::is_same_v<_Pred, std::less<path>> || std::is_same_v<_Pred, path_less>);

    bool operator()(const _Kty& key, std::string_view c) const {
        if constexpr (direct)
            return path_text_less(key.native(), c);
        else
            return _Pred()(key, _Kty(std::string(c)));
    }
    bool operator()(std::string_view c, const _Kty& key) const {
        if constexpr (direct)
            return path_text_less(c, key.native());
        else
            return _Pred()(_Kty(std::string(c)), key);
    }
};

} // namespace detail

template <class _Kty, class _Ty, class _Pred>
struct _Tree_map_node : detail::tree_map_hook<_Kty, _Ty, _Pred> {
    using key_type = _Kty;
    using mapped_type = _Ty;
    using children_type = detail::tree_map_children<_Kty, _Ty, _Pred>;

    _Tree_map_node() = default;
    _Tree_map_node(const _Kty& k, const _Ty& v) : key(k), value(v) {}
    _Tree_map_node(const _Tree_map_node&) = delete;
    _Tree_map_node& operator=(const _Tree_map_node&) = delete;

    _Kty key{};
    _Ty value{};
    _Tree_map_node* parent = nullptr;
    _Tree_map_node* prev = this;
    _Tree_map_node* next = this;
    std::uint64_t count = 0;
    children_type* children_ = nullptr;
};

template <class Node, bool Const>
class _Tree_map_iterator_base {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const Node*, Node*>;
    using reference = std::conditional_t<Const, const Node&, Node&>;

    _Tree_map_iterator_base() = default;
    explicit _Tree_map_iterator_base(pointer n) noexcept : node_(n) {}
    template <bool C = Const, class = std::enable_if_t<C>>
    _Tree_map_iterator_base(const _Tree_map_iterator_base<Node, false>& o) noexcept
        : node_(o.node()) {}

    reference operator*() const noexcept { return *node_; }
    pointer operator->() const noexcept { return node_; }
    pointer node() const noexcept { return node_; }

    _Tree_map_iterator_base& operator++() noexcept {
        node_ = node_->next;
        return *this;
    }
    _Tree_map_iterator_base operator++(int) noexcept {
        auto old = *this;
        node_ = node_->next;
        return old;
    }
    _Tree_map_iterator_base& operator--() noexcept {
        node_ = node_->prev;
        return *this;
    }
    _Tree_map_iterator_base operator--(int) noexcept {
        auto old = *this;
        node_ = node_->prev;
        return old;
    }
    friend bool operator==(const _Tree_map_iterator_base& a,
                           const _Tree_map_iterator_base& b) noexcept {
        return a.node_ == b.node_;
    }

private:
    pointer node_ = nullptr;
};

template <class _Kty, class _Ty, class _Pred = std::less<_Kty>>
class tree_map {
public:
    using node_type = _Tree_map_node<_Kty, _Ty, _Pred>;
    using key_type = _Kty;
    using mapped_type = _Ty;
    using _Tree_map_iterator = _Tree_map_iterator_base<node_type, false>;
    using _Tree_map_const_iterator = _Tree_map_iterator_base<node_type, true>;
    using iterator = _Tree_map_iterator;
    using const_iterator = _Tree_map_const_iterator;

    tree_map() : root_(new node_type()) {}
    tree_map(const tree_map&) = delete;
    tree_map& operator=(const tree_map&) = delete;
    tree_map(tree_map&& o) : root_(new node_type()) { std::swap(root_, o.root_); }
    tree_map& operator=(tree_map&& o) noexcept {
        std::swap(root_, o.root_);
        return *this;
    }
    ~tree_map() {
        destroy_children(root_);
        delete root_;
    }

    // The root: no item of its own, the end position, parent of the
    // top-level components.
    node_type* root() noexcept { return root_; }
    const node_type* root() const noexcept { return root_; }

    iterator begin() noexcept { return iterator(root_->next); }
    iterator end() noexcept { return iterator(root_); }
    const_iterator begin() const noexcept { return const_iterator(root_->next); }
    const_iterator end() const noexcept { return const_iterator(root_); }

    // Number of nodes in the tree.
    std::uint64_t size() const noexcept { return root_->count; }
    bool empty() const noexcept { return root_->count == 0; }

    // Inserts a child below `parent`; an existing child with an equivalent
    // key is returned with false and nothing changes.
    std::pair<node_type*, bool> insert_child(node_type* parent, const _Kty& key, const _Ty& value) {
        if (!parent->children_)
            parent->children_ = new typename node_type::children_type();
        auto& siblings = *parent->children_;
        auto pos = siblings.lower_bound(key);
        if (pos != siblings.end() && !_Pred()(key, pos->key))
            return {&*pos, false};

        node_type* node = new node_type(key, value);
        node->count = 1;
        auto it = siblings.insert_before(pos, *node);

        node_type* before;
        if (it == siblings.begin()) {
            before = parent;
        } else {
            before = &*std::prev(it);
            while (before->children_)
                before = &*before->children_->rbegin();
        }
        node->prev = before;
        node->next = before->next;
        before->next->prev = node;
        before->next = node;

        node->parent = parent;
        for (node_type* a = parent; a; a = a->parent)
            ++a->count;
        return {node, true};
    }

    // The node for the path, or the end when some component is missing.
    iterator find(const path& p) noexcept { return iterator(find_node(p)); }
    const_iterator find(const path& p) const noexcept { return const_iterator(find_node(p)); }

    // The keys from the top level down to the node, joined with "/".
    path full_path(const node_type* node) const {
        std::size_t length = 0;
        for (const node_type* n = node; n && n != root_; n = n->parent)
            length += key_text(n->key).size() + 1;
        std::string out;
        out.reserve(length);
        append_keys(out, node);
        return path(std::move(out));
    }
    path full_path(const_iterator it) const { return full_path(it.node()); }

    // Removes the node and its whole subtree; returns the position that
    // followed the subtree in pre-order.
    iterator erase(iterator it) {
        node_type* node = it.node();
        if (node == root_)
            return end();
        node_type* last = node;
        while (last->children_)
            last = &*last->children_->rbegin();

        node_type* parent = node->parent;
        auto& siblings = *parent->children_;
        siblings.erase(siblings.iterator_to(*node));
        if (siblings.empty())
            delete_children(parent);
        else
            assert(siblings.begin() != siblings.end() && "siblings.begin() != siblings.end()");

        node_type* after = last->next;
        node->prev->next = after;
        after->prev = node->prev;

        for (node_type* a = parent; a; a = a->parent)
            a->count -= node->count;
        destroy_children(node);
        delete node;
        return iterator(after);
    }

    // The first child of a node in key order; the node must have children.
    node_type* _First_child(node_type* node) const noexcept {
        assert(node->children_ && node->children_->begin() != node->children_->end() &&
               "node->children_->begin() != node->children_->end()");
        return &*node->children_->begin();
    }

private:
    static std::string_view key_text(const _Kty& key) {
        if constexpr (std::is_same_v<_Kty, path>)
            return key.native();
        else
            return key;
    }

    // Top level first; one "/" between two parts unless the left one is empty
    // or already ends with "/", as a path append does.
    void append_keys(std::string& out, const node_type* node) const {
        if (!node || node == root_)
            return;
        append_keys(out, node->parent);
        std::string_view k = key_text(node->key);
        if (k.empty())
            return;
        if (!out.empty() && out.back() != '/' && k.front() != '/')
            out.push_back('/');
        out.append(k);
    }

    node_type* child_of(node_type* parent, std::string_view component) const noexcept {
        if (!parent->children_)
            return nullptr;
        detail::tree_map_component_less<_Kty, _Pred> less;
        auto& siblings = *parent->children_;
        auto pos = siblings.lower_bound(component, less);
        if (pos == siblings.end() || less(component, pos->key))
            return nullptr;
        return &*pos;
    }

    node_type* find_node(const path& p) const noexcept {
        if (p.empty()) {
            node_type* n = child_of(root_, std::string_view());
            return n ? n : root_;
        }
        node_type* n = root_;
        for (std::string_view component : p) {
            n = child_of(n, component);
            if (!n)
                return root_;
        }
        return n;
    }

    static void delete_children(node_type* node) noexcept {
        delete node->children_;
        node->children_ = nullptr;
    }

    // Children first, in key order: unlink, destroy the subtree, free.
    static void destroy_children(node_type* node) noexcept {
        if (!node->children_)
            return;
        auto& siblings = *node->children_;
        while (!siblings.empty()) {
            node_type* child = &*siblings.begin();
            siblings.erase(siblings.begin());
            destroy_children(child);
            delete child;
        }
        delete_children(node);
    }

    node_type* root_;
};

} // namespace velbox::util
