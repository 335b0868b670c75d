// Per-path data kept as a tree of path components, so that a folder and
// everything below it can be found, walked, counted and removed together.
// All nodes lie on one circular pre-order list through the root, so a
// subtree is one contiguous run and every step of a walk is O(1); the root
// is the end position and its count follows the number of nodes below it.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/rbtree.hpp>

#include "core/util/node_pool.h"
#include "core/util/path.h"

namespace velbox::util {

struct _Tree_map_node_hook_tag;

template <class _Kty, class _Ty, class _Pred>
struct _Tree_map_node;

namespace detail {

// The colour lives in the lowest bit of the parent pointer.
using tree_map_hook =
    boost::intrusive::set_base_hook<boost::intrusive::tag<_Tree_map_node_hook_tag>,
                                    boost::intrusive::link_mode<boost::intrusive::safe_link>,
                                    boost::intrusive::optimize_size<true>>;

template <class Node>
struct tree_map_key_of {
    using type = typename Node::key_type;
    const type& operator()(const Node& n) const noexcept { return n.key; }
};

template <class _Kty, class _Ty, class _Pred>
using tree_map_children = boost::intrusive::rbtree<
    _Tree_map_node<_Kty, _Ty, _Pred>, boost::intrusive::base_hook<tree_map_hook>,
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

template <class _Kty>
std::string_view tree_map_key_text(const _Kty& key) {
    if constexpr (std::is_same_v<_Kty, path>)
        return key.native();
    else
        return key;
}

} // namespace detail

template <class _Kty, class _Ty, class _Pred>
struct _Tree_map_node : detail::tree_map_hook {
    using key_type = _Kty;
    using mapped_type = _Ty;
    using children_type = detail::tree_map_children<_Kty, _Ty, _Pred>;

    _Tree_map_node() = default;
    template <class K, class V>
    _Tree_map_node(K&& k, V&& v) : key(std::forward<K>(k)), value(std::forward<V>(v)) {}
    _Tree_map_node(const _Tree_map_node&) = delete;
    _Tree_map_node& operator=(const _Tree_map_node&) = delete;
    VELBOX_POOLED_OBJECT(_Tree_map_node)

    // The children container, from the same pool as the nodes.
    static children_type* new_children() {
        void* p = pool_allocate(sizeof(children_type));
        return new (p) children_type();
    }
    static void delete_children(children_type* c) noexcept {
        c->~children_type();
        pool_free(c, sizeof(children_type));
    }

    _Kty key{};
    _Ty value{};
    _Tree_map_node* parent = nullptr;
    _Tree_map_node* prev = this;
    _Tree_map_node* next = this;
    // Nodes in this node's subtree, itself included; the root counts only
    // the nodes below it.
    std::uint64_t count = 1;
    // Allocated with the first child, freed with the last: never empty.
    children_type* children_ = nullptr;

    bool is_root() const noexcept { return parent == nullptr; }
    _Tree_map_node* last_child() const noexcept { return &*children_->rbegin(); }

    // The child whose key is equivalent to one path component, or null.
    _Tree_map_node* child(std::string_view component) const noexcept {
        if (!children_)
            return nullptr;
        detail::tree_map_component_less<_Kty, _Pred> less;
        auto pos = children_->lower_bound(component, less);
        if (pos == children_->end() || less(component, pos->key))
            return nullptr;
        return &*pos;
    }
    _Tree_map_node* child(const _Kty& k) const noexcept {
        if (!children_)
            return nullptr;
        auto pos = children_->find(k);
        return pos == children_->end() ? nullptr : &*pos;
    }

    // The first child whose key sorts after `after`, or null.
    _Tree_map_node* child_after(const _Kty& after) const noexcept {
        if (!children_)
            return nullptr;
        auto pos = children_->upper_bound(after);
        return pos == children_->end() ? nullptr : &*pos;
    }
    _Tree_map_node* first_child() const noexcept {
        return children_ ? &*children_->begin() : nullptr;
    }

    // The last node of this node's subtree in pre-order.
    _Tree_map_node* last() noexcept {
        _Tree_map_node* n = this;
        while (n->children_)
            n = n->last_child();
        return n;
    }
    const _Tree_map_node* last() const noexcept {
        return const_cast<_Tree_map_node*>(this)->last();
    }

    _Tree_map_node* next_sibling() const noexcept {
        if (!parent)
            return nullptr;
        auto it = parent->children_->iterator_to(const_cast<_Tree_map_node&>(*this));
        ++it;
        return it == parent->children_->end() ? nullptr : &*it;
    }
    _Tree_map_node* prev_sibling() const noexcept {
        if (!parent)
            return nullptr;
        auto it = parent->children_->iterator_to(const_cast<_Tree_map_node&>(*this));
        if (it == parent->children_->begin())
            return nullptr;
        return &*std::prev(it);
    }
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

    tree_map() { root_.count = 0; }
    tree_map(const tree_map&) = delete;
    tree_map& operator=(const tree_map&) = delete;
    ~tree_map() { clear(); }

    // The root: the end position and the parent of the top-level
    // components; its value belongs to the tree's owner.
    node_type* root() noexcept { return &root_; }
    const node_type* root() const noexcept { return &root_; }

    iterator begin() noexcept { return iterator(root_.next); }
    iterator end() noexcept { return iterator(&root_); }
    const_iterator begin() const noexcept { return const_iterator(root_.next); }
    const_iterator end() const noexcept { return const_iterator(&root_); }

    // Number of nodes in the tree.
    std::uint64_t size() const noexcept { return root_.count; }
    bool empty() const noexcept { return root_.count == 0; }

    // Inserts a child below `parent`; an existing child with an equivalent
    // key is returned with false and nothing changes.
    template <class K, class V>
    std::pair<node_type*, bool> insert_child(node_type* parent, K&& key, V&& value) {
        bool created = false;
        if (!parent->children_) {
            parent->children_ = node_type::new_children();
            created = true;
        }
        auto& siblings = *parent->children_;
        // Children often arrive in key order (listings, state images): one
        // comparison with the last child then places a new one.
        auto pos = siblings.end();
        if (!siblings.empty() && !_Pred()(siblings.rbegin()->key, key))
            pos = siblings.lower_bound(key);
        if (pos != siblings.end() && !_Pred()(key, pos->key))
            return {&*pos, false};
        // A new last child follows the subtree of the old one in pre-order.
        node_type* const last_before =
            pos == siblings.end() && !siblings.empty() ? &*siblings.rbegin() : nullptr;
        node_type* n;
        try {
            n = new node_type(std::forward<K>(key), std::forward<V>(value));
        } catch (...) {
            if (created)
                delete_children(parent);
            throw;
        }
        const bool last = pos == siblings.end();
        siblings.insert_before(pos, *n);
        n->parent = parent;
        if (last)
            link_after(last_before ? last_before->last() : parent, n, n);
        else
            splice(n, n, n);
        add_count(parent, 1);
        return {n, true};
    }

    // The node for start/p, or the end when a component is missing. An
    // empty path names the child with an empty key.
    node_type* find(node_type* start, const path& p) noexcept {
        if (p.empty()) {
            node_type* n = start->child(std::string_view());
            return n ? n : &root_;
        }
        node_type* n = start;
        for (std::string_view component : p) {
            n = n->child(component);
            if (!n)
                return &root_;
        }
        return n;
    }
    iterator find(const path& p) noexcept { return iterator(find(&root_, p)); }
    const_iterator find(const path& p) const noexcept {
        return const_iterator(const_cast<tree_map*>(this)->find(const_cast<node_type*>(&root_), p));
    }

    // The existing parent of start/p and the last component, or null when p
    // has no component or one before the last is missing.
    static node_type* parent_for(node_type* start, const path& p, std::string_view& name) noexcept {
        auto it = p.begin();
        if (it == p.end())
            return nullptr;
        node_type* parent = start;
        name = *it;
        for (++it; it != p.end(); ++it) {
            parent = parent->child(name);
            if (!parent)
                return nullptr;
            name = *it;
        }
        return parent;
    }

    // Inserts start/p; the parent must exist, else (end, false).
    std::pair<node_type*, bool> insert(node_type* start, const path& p, const _Ty& value) {
        std::string_view name;
        node_type* parent = parent_for(start, p, name);
        if (!parent)
            return {&root_, false};
        if (node_type* existing = parent->child(name))
            return {existing, false};
        return insert_child(parent, _Kty(std::string(name)), value);
    }

    // Removes the node and its whole subtree; returns the node that followed
    // the subtree in pre-order. Erasing the root erases nothing.
    node_type* erase(node_type* n) noexcept {
        if (n == &root_)
            return &root_;
        node_type* after = unlink(n);
        destroy_ring(n);
        return after;
    }
    iterator erase(iterator it) noexcept { return iterator(erase(it.node())); }

    // The same, returning the next sibling in key order (end when none).
    node_type* erase_sibling(node_type* n) noexcept {
        if (n == &root_)
            return &root_;
        node_type* sibling = n->next_sibling();
        erase(n);
        return sibling ? sibling : &root_;
    }

    // Moves a node with everything below it to start/p, in this tree or from
    // another: the nodes below keep their identity, the moved node itself is
    // a new one with a copy of the source's value. A missing parent or a
    // source that is its tree's end gives (end, false); a taken name gives
    // (that node, false); either way nothing moves.
    std::pair<node_type*, bool> move(node_type* start, const path& p, tree_map& source,
                                     node_type* src) {
        if (src == &source.root_)
            return {&root_, false};
        std::string_view last_name;
        node_type* parent = parent_for(start, p, last_name);
        if (!parent)
            return {&root_, false};
        if (node_type* existing = parent->child(last_name))
            return {existing, false};
        if (&source == this)
            for (node_type* a = parent; a; a = a->parent)
                if (a == src)
                    return {&root_, false}; // into its own subtree
        auto* n = new node_type(_Kty(std::string(last_name)), _Ty(src->value));
        n->count = src->count;
        node_type* run_last = src->last();
        source.unlink(src);
        n->children_ = src->children_;
        src->children_ = nullptr;
        if (n->children_) {
            for (node_type& c : *n->children_)
                c.parent = n;
            n->next = src->next;
            src->next->prev = n;
        } else {
            run_last = n;
        }
        src->prev = src->next = src;
        delete src;
        // Allocated only now: taking the source out may have freed it.
        if (!parent->children_)
            parent->children_ = node_type::new_children();
        parent->children_->insert_unique(*n);
        n->parent = parent;
        splice(n, n, run_last);
        add_count(parent, n->count);
        return {n, true};
    }

    // Erases every node; the root's value stays.
    void clear() noexcept {
        if (root_.children_) {
            node_type* first = root_.next;
            root_.prev->next = first; // close the run into a ring of its own
            first->prev = root_.prev;
            root_.children_->clear();
            delete_children(&root_);
            destroy_ring(first);
        }
        root_.prev = root_.next = &root_;
        root_.count = 0;
    }

    // Exchanges the nodes, counts and root values of two trees.
    template <class SwapValue>
    void swap_contents(tree_map& o, SwapValue swap_value) {
        std::swap(root_.children_, o.root_.children_);
        std::swap(root_.count, o.root_.count);
        std::swap(root_.next, o.root_.next);
        std::swap(root_.prev, o.root_.prev);
        adopt_ring();
        o.adopt_ring();
        swap_value(root_.value, o.root_.value);
    }

    // The keys from the top level down to the node, joined with "/", as a
    // path append joins them; the root's own key is never part of it.
    static std::string full_path_text(const node_type* node) {
        boost::container::small_vector<const node_type*, 32> chain;
        std::size_t length = 0;
        for (const node_type* n = node; n && n->parent; n = n->parent) {
            chain.push_back(n);
            length += detail::tree_map_key_text(n->key).size() + 1;
        }
        std::string out;
        out.reserve(length);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            append_key(out, detail::tree_map_key_text((*it)->key));
        return out;
    }
    static path full_path(const node_type* node) { return path(full_path_text(node)); }
    static path full_path(const_iterator it) { return full_path(it.node()); }

    // Full paths of nodes visited in pre-order, each built from the path of
    // the walk so far instead of by climbing to the root.
    class preorder_paths {
    public:
        explicit preorder_paths(const node_type* root) { stack_.push_back({root, 0}); }
        // n should follow the previous node in pre-order; any other node
        // falls back to climbing.
        const std::string& of(const node_type* n) {
            while (stack_.size() > 1 && stack_.back().first != n->parent)
                stack_.pop_back();
            if (stack_.back().first != n->parent)
                return text_ = full_path_text(n);
            text_.resize(stack_.back().second);
            append_key(text_, detail::tree_map_key_text(n->key));
            stack_.push_back({n, text_.size()});
            return text_;
        }

    private:
        std::vector<std::pair<const node_type*, std::size_t>> stack_;
        std::string text_;
    };

    // End of the half-open run of strict descendants [n->next, end); empty
    // for the root.
    static node_type* subtree_end(node_type* n) noexcept {
        if (!n->parent)
            return n;
        return n->last()->next;
    }

    // The first child of a node in key order; the node must have children.
    static node_type* _First_child(node_type* node) noexcept {
        assert(node->children_ && node->children_->begin() != node->children_->end() &&
               "node->children_->begin() != node->children_->end()");
        return &*node->children_->begin();
    }

private:
    // One "/" between two parts unless the left one is empty or already ends
    // with "/", or the right one starts with it.
    static void append_key(std::string& out, std::string_view k) {
        if (k.empty())
            return;
        if (!out.empty() && out.back() != '/' && k.front() != '/')
            out.push_back('/');
        out.append(k);
    }

    static void add_count(node_type* from, std::uint64_t n) noexcept {
        for (node_type* a = from; a; a = a->parent)
            a->count += n;
    }

    // Splices the run [first, last] of node n, already linked among its
    // siblings, into the pre-order list: after the parent when n is the
    // first child, else after the last node of the previous sibling's
    // subtree; before the next sibling, or the predecessor's old successor.
    static void splice(node_type* n, node_type* first, node_type* last) noexcept {
        node_type* pred = n->parent;
        if (node_type* before = n->prev_sibling())
            pred = before->last();
        node_type* after = n->next_sibling();
        link_between(pred, after ? after : pred->next, first, last);
    }
    // The same for a new last child, whose run follows `pred` (the parent,
    // or the last node of the previous sibling's subtree): the walks to the
    // neighbouring siblings are left out.
    static void link_after(node_type* pred, node_type* first, node_type* last) noexcept {
        link_between(pred, pred->next, first, last);
    }
    static void link_between(node_type* pred, node_type* succ, node_type* first,
                             node_type* last) noexcept {
        pred->next = first;
        first->prev = pred;
        last->next = succ;
        succ->prev = last;
    }

    // Takes n with its subtree out of its parent and the list, leaving the
    // subtree whole below n as a ring of its own; returns the run's successor.
    static node_type* unlink(node_type* n) noexcept {
        node_type* last = n->last();
        node_type* parent = n->parent;
        auto& siblings = *parent->children_;
        assert(siblings.begin() != siblings.end() && "siblings.begin() != siblings.end()");
        siblings.erase(siblings.iterator_to(*n));
        if (siblings.empty())
            delete_children(parent);
        node_type* pred = n->prev;
        node_type* succ = last->next;
        pred->next = succ;
        succ->prev = pred;
        n->prev = last;
        last->next = n;
        for (node_type* a = parent; a; a = a->parent)
            a->count -= n->count;
        n->parent = nullptr;
        return succ;
    }

    // Destroys an unlinked subtree by walking its ring, without recursion:
    // each node's children are unhooked before they are reached.
    static void destroy_ring(node_type* first) noexcept {
        first->prev->next = nullptr;
        for (node_type* c = first; c;) {
            node_type* next = c->next;
            if (c->children_) {
                c->children_->clear();
                delete_children(c);
            }
            delete c;
            c = next;
        }
    }

    static void delete_children(node_type* node) noexcept {
        node_type::delete_children(node->children_);
        node->children_ = nullptr;
    }

    // After a swap: point the ring's ends and the top-level parents here.
    void adopt_ring() noexcept {
        if (root_.children_) {
            root_.next->prev = &root_;
            root_.prev->next = &root_;
            for (node_type& c : *root_.children_)
                c.parent = &root_;
        } else {
            root_.next = root_.prev = &root_;
        }
    }

    node_type root_;
};

} // namespace velbox::util
