// A short list kept in place: the first N values live inline, only a longer
// list spills to the heap. For the small per-line and per-type lists that the
// readers make by the thousand.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace zrv::host {

template <typename T, size_t N = 8>
class ShortList {
public:
    void push_back(const T& v) {
        if (size_ < N)
            head_[size_] = v;
        else
            tail_.push_back(v);
        ++size_;
    }
    void pop_back() {
        if (size_ > N) tail_.pop_back();
        --size_;
    }
    const T& operator[](size_t i) const { return i < N ? head_[i] : tail_[i - N]; }
    const T& back() const { return (*this)[size_ - 1]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::array<T, N> head_;  // left unset until pushed (for plain T): lists are made per line
    std::vector<T> tail_;
    size_t size_ = 0;
};

}  // namespace zrv::host
