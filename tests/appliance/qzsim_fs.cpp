/*
 * Keeps a file tree in memory, with the rules for changing it. Nodes live in one map by fileid;
 * handles carry the fileid and a generation, and directories point to children by fileid, under a
 * name and a listing cookie. File content sits in fixed-size chunks, each either owned or made of
 * references to shared buffers. An uncommitted write first saves the committed bytes it is about
 * to change, commit drops these copies, and reboot puts them back. used_bytes counts file sizes
 * plus copies and must follow each change. Apart from reboot, the tree's methods take no lock on
 * mu.
 */
#include "qzsim_fs.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>

namespace qzsim {

namespace {
constexpr std::uint32_t FH_MAGIC = 0x515a5348;  // "QZSH"

void put32(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t get32(const std::uint8_t *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint64_t random64()
{
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(time(nullptr));
}
}  // namespace

bool caller::in_group(std::uint32_t g) const
{
    return g == gid || std::find(gids.begin(), gids.end(), g) != gids.end();
}

std::uint32_t mode_bits(const node &n, const caller &who)
{
    // Root reads and writes anything, but may execute a file only if some execute bit is set: mode
    // 0644 gives read and write.
    if (who.root())
        return MAY_R | MAY_W | (n.type == T_DIR || (n.mode & 0111) != 0 ? MAY_X : 0);
    // One class decides alone, as in POSIX: with mode 0077 the owner gets nothing, though the
    // group and others have full access.
    if (who.uid == n.uid)
        return (n.mode >> 6) & 7;
    if (who.in_group(n.gid))
        return (n.mode >> 3) & 7;
    return n.mode & 7;
}

int may(const node &n, const caller &who, std::uint32_t want)
{
    return (mode_bits(n, who) & want) == want ? S_OK : S_ACCES;
}

int may_unlink(const node &dir, const node &n, const caller &who)
{
    // Only the sticky bit is judged here; write permission on the directory is a separate question
    // for may().
    if ((dir.mode & 01000) == 0 || who.root() || who.uid == n.uid || who.uid == dir.uid)
        return S_OK;
    return S_PERM;
}

void file_data::read(std::uint64_t off, std::size_t len, std::uint8_t *out) const
{
    // Takes no notice of size: whatever a chunk does not hold, or lies past the last chunk, comes
    // out as zeros, so stopping at the end of the file is up to the caller.
    while (len > 0) {
        std::size_t i = off / CHUNK, at = off % CHUNK, n = std::min(len, CHUNK - at);
        std::size_t have = 0;
        if (i < shared.size() && !shared[i].empty()) {
            // The extents overlapping [at, at + n), in order.
            std::size_t pos = 0;
            for (const extent &e : shared[i]) {
                if (pos + e.len > at && pos < at + n) {
                    // Bounds of the overlap within the chunk. With extents of 100 and 50 bytes, at
                    // = 80 and n = 40, the first gives bytes 80 to 99 and the second its first 20,
                    // and have ends at 40.
                    const std::size_t a = std::max(pos, at), b = std::min<std::size_t>(pos + e.len, at + n);
                    std::memcpy(out + (a - at), e.buf->data() + e.from + (a - pos), b - a);
                    have = b - at;
                }
                pos += e.len;
                if (pos >= at + n)
                    break;
            }
        } else {
            const std::vector<std::uint8_t> *c = i < chunks.size() ? &chunks[i] : nullptr;
            have = c && c->size() > at ? std::min(n, c->size() - at) : 0;
            if (have > 0)
                std::memcpy(out, c->data() + at, have);
        }
        std::memset(out + have, 0, n - have);
        out += n;
        off += n;
        len -= n;
    }
}

std::size_t file_data::held(std::size_t i) const
{
    // Bytes stored for the chunk, which can be fewer than the file's size implies; the rest reads
    // as zeros. A non-empty extent list takes precedence over chunks[i].
    if (i < shared.size() && !shared[i].empty()) {
        std::size_t n = 0;
        for (const extent &e : shared[i])
            n += e.len;
        return n;
    }
    return i < chunks.size() ? chunks[i].size() : 0;
}

void file_data::own(std::size_t i)
{
    if (i >= shared.size() || shared[i].empty())
        return;
    // Shared buffers are const and may serve other files, so a chunk has to be copied before it is
    // changed in place. The content stays the same, so changes is not raised.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(CHUNK);
    for (const extent &e : shared[i])
        bytes.insert(bytes.end(), e.buf->data() + e.from, e.buf->data() + e.from + e.len);
    shared[i].clear();
    chunks[i] = std::move(bytes);
}

void file_data::set_chunk(std::size_t i, std::vector<std::uint8_t> &&bytes)
{
    changes++;
    if (i < shared.size())
        shared[i].clear();
    chunks[i] = std::move(bytes);
}

void file_data::put(std::uint64_t off, const std::uint8_t *p, std::size_t len)
{
    changes++;
    if (off + len > size)
        resize(off + len);
    while (len > 0) {
        std::size_t i = off / CHUNK, at = off % CHUNK, n = std::min(len, CHUNK - at);
        own(i);
        std::vector<std::uint8_t> &c = chunks[i];
        // A chunk that grows past a small file's size takes its whole size
        // at once: appends then never move what it holds.
        if (c.capacity() < at + n && at + n > 4096)
            c.reserve(CHUNK);
        // A gap left by a write further on becomes zeros: with 4 bytes held and at = 10, six zeros
        // go in.
        if (c.size() < at)
            c.resize(at);
        // Splits into overwrite and append: with 100 bytes held, at = 90 and n = 30, ten bytes are
        // replaced and twenty added.
        const std::size_t over = std::min(n, c.size() - at);
        if (over > 0)
            std::memcpy(c.data() + at, p, over);
        c.insert(c.end(), p + over, p + n);
        p += n;
        off += n;
        len -= n;
    }
}

void file_data::append_shared(const std::shared_ptr<const std::vector<std::uint8_t>> &buf, std::size_t from,
                              std::size_t len)
{
    std::uint64_t off = size;
    resize(off + len);
    if (shared.size() < chunks.size())
        shared.resize(chunks.size());
    while (len > 0) {
        std::size_t i = off / CHUNK, at = off % CHUNK, n = std::min(len, CHUNK - at);
        // held(i) == at rules out a hole, which extents cannot express. An owned chunk with bytes
        // in it takes the new ones through put, so that a chunk is never part owned and part
        // shared.
        if (held(i) == at && (at == 0 || !shared[i].empty())) {
            // Nothing owned in this chunk (or it starts here): the bytes go by reference.
            if (at == 0)
                chunks[i].clear();
            shared[i].push_back({buf, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(n)});
        } else {
            put(off, buf->data() + from, n);
        }
        from += n;
        off += n;
        len -= n;
    }
}

void file_data::resize(std::uint64_t n)
{
    changes++;
    const std::size_t k = static_cast<std::size_t>((n + CHUNK - 1) / CHUNK);
    // Bytes past the new end are cut from the last kept chunk, or growing the file again would
    // show them instead of zeros. For n = 2 * CHUNK + 10, k is 3, last is 2 * CHUNK and 10 bytes
    // stay.
    if (n < size && k > 0) {
        std::uint64_t last = (k - 1) * std::uint64_t{CHUNK};
        if (held(k - 1) > n - last) {
            own(k - 1);
            chunks[k - 1].resize(static_cast<std::size_t>(n - last));
        }
    }
    chunks.resize(k);
    if (!shared.empty())
        shared.resize(k);
    size = n;
}

std::uint64_t node::size() const
{
    if (type == T_REG)
        return data.size;
    if (type == T_LNK)
        return target.size();
    if (type == T_DIR)
        return 4096;
    return 0;
}

fs::fs() : cookieverf(random64() | 1), verf_(random64())
{
    node *root = create(T_DIR, 0755, 0, 0);
    root_id = root->fileid;
    // The root is its own parent, so ".." from it in walk() stays put.
    root->parent = root_id;
    node *data = create(T_DIR, 0755, 0, 0);
    link(root, "data", data);
    node *col1 = create(T_DIR, 0777, 0, 0);
    link(data, "col1", col1);
    export_id = col1->fileid;
}

ntime fs::now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::uint32_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

void fs::make_fh(const node &n, std::uint8_t out[FH_SIZE]) const
{
    put32(out, FH_MAGIC);
    put32(out + 4, static_cast<std::uint32_t>(n.fileid >> 32));
    put32(out + 8, static_cast<std::uint32_t>(n.fileid));
    put32(out + 12, n.gen);
}

int fs::from_fh(const void *p, std::size_t len, node **out)
{
    auto *b = static_cast<const std::uint8_t *>(p);
    // A malformed handle is S_BADHANDLE; a well-formed one whose node is gone or has another
    // generation is S_STALE.
    if (len != FH_SIZE || b == nullptr || get32(b) != FH_MAGIC)
        return S_BADHANDLE;
    std::uint64_t id = (std::uint64_t(get32(b + 4)) << 32) | get32(b + 8);
    node *n = get(id);
    if (n == nullptr || n->gen != get32(b + 12))
        return S_STALE;
    *out = n;
    return S_OK;
}

node *fs::get(std::uint64_t id)
{
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : it->second.get();
}

node *fs::create(std::uint32_t type, std::uint32_t mode, std::uint32_t uid, std::uint32_t gid)
{
    auto n = std::make_unique<node>();
    n->fileid = next_fileid++;
    n->gen = static_cast<std::uint32_t>(n->fileid * 2654435761u) | 1;
    n->type = type;
    n->mode = mode & 07777;
    n->uid = uid;
    n->gid = gid;
    // Files start at 0 and get their first count from link(); a directory stands at 2 once linked.
    n->nlink = type == T_DIR ? 1 : 0;  // a directory counts its own "."
    n->atime = n->mtime = n->ctime = now();
    node *raw = n.get();
    nodes[raw->fileid] = std::move(n);
    return raw;
}

int fs::check_name(const std::string &name)
{
    if (name.size() > NAME_MAX_LEN)
        return S_NAMETOOLONG;
    if (name == "." || name == "..")
        return S_EXIST;
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return S_INVAL;
    return S_OK;
}

int fs::lookup(node *dir, const std::string &name, node **out)
{
    if (dir->type != T_DIR)
        return S_NOTDIR;
    if (name.size() > NAME_MAX_LEN)
        return S_NAMETOOLONG;
    // Keeps lookups inside the export: ".." at its top is the same directory.
    if (name == "." || (name == ".." && (dir->fileid == export_id || dir->fileid == root_id))) {
        *out = dir;
        return S_OK;
    }
    if (name == "..") {
        *out = get(dir->parent);
        return *out ? S_OK : S_STALE;
    }
    auto it = dir->entries.find(name);
    if (it == dir->entries.end())
        return S_NOENT;
    *out = get(it->second.first);
    return *out ? S_OK : S_IO;
}

void fs::link(node *dir, const std::string &name, node *n)
{
    // The name has to be free: overwriting an entry would leave its old cookie behind in
    // by_cookie. Cookies only grow, so a listing can go on from one after earlier entries went
    // away.
    std::uint64_t cookie = dir->next_cookie++;
    dir->entries[name] = {n->fileid, cookie};
    dir->by_cookie[cookie] = name;
    n->nlink++;
    if (n->type == T_DIR) {
        n->parent = dir->fileid;
        dir->nlink++;
    }
    touch(dir, true, true);
    n->ctime = now();
}

void fs::unlink(node *dir, const std::string &name)
{
    auto it = dir->entries.find(name);
    if (it == dir->entries.end())
        return;
    node *n = get(it->second.first);
    dir->by_cookie.erase(it->second.second);
    dir->entries.erase(it);
    touch(dir, true, true);
    if (n == nullptr)
        return;
    // Whether the directory is empty is for the caller to check; its children are not removed
    // here.
    if (n->type == T_DIR) {
        dir->nlink--;
        forget(n->fileid);  // directories have one name
        return;
    }
    if (--n->nlink == 0)
        forget(n->fileid);
    else
        n->ctime = now();
}

void fs::move(node *fd, const std::string &from, node *td, const std::string &to)
{
    auto it = fd->entries.find(from);
    if (it == fd->entries.end())
        return;
    node *n = get(it->second.first);
    if (n == nullptr)
        return;
    if (td->entries.count(to))
        unlink(td, to);
    it = fd->entries.find(from);
    fd->by_cookie.erase(it->second.second);
    fd->entries.erase(it);
    touch(fd, true, true);
    // Counts are adjusted by hand rather than with unlink(), which would destroy a node losing its
    // only name.
    if (n->type == T_DIR)
        fd->nlink--;
    n->nlink--;  // link() below counts it again
    link(td, to, n);
}

int fs::walk(const std::string &path, node **out)
{
    node *cur = get(root_id);
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        // Empty parts are skipped, so "/data//col1/" and "data/col1" lead to the same node.
        if (part.empty() || part == ".")
            continue;
        node *next = nullptr;
        // Goes to the parent directly, because lookup() would stop at the export.
        if (part == "..")
            next = get(cur->parent);
        else if (int st = lookup(cur, part, &next); st != S_OK)
            return st;
        cur = next;
    }
    *out = cur;
    return S_OK;
}

bool fs::is_ancestor(const node *a, const node *b)
{
    for (const node *cur = b; cur != nullptr;) {
        if (cur == a)
            return true;
        // Without this stop the loop would not end, the root being its own parent. A node counts
        // as its own ancestor.
        if (cur->fileid == root_id)
            return false;
        cur = get(cur->parent);
    }
    return false;
}

void fs::touch(node *n, bool m, bool c)
{
    ntime t = now();
    if (m)
        n->mtime = t;
    if (c)
        n->ctime = t;
}

int fs::reserve(const node *n, std::uint64_t new_size, std::uint64_t extra) const
{
    if (new_size > max_file_size)
        return S_FBIG;
    std::uint64_t grow = new_size > n->data.size ? new_size - n->data.size : 0;
    // Only checks; charging is left to the caller. The min keeps free space at 0 instead of
    // wrapping: with capacity 100 and 120 used, only a change that needs nothing passes.
    if (grow + extra > capacity - std::min(capacity, used_bytes))
        return S_NOSPC;
    return S_OK;
}

namespace {
// Bytes of chunk i below the committed size (zeros follow up to it).
std::size_t committed_len(const node &n, std::uint64_t i)
{
    constexpr std::uint64_t C = file_data::CHUNK;
    if (i >= n.data.chunks.size() || n.committed_size <= i * C)
        return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(n.data.held(i), n.committed_size - i * C));
}
}  // namespace

std::uint64_t fs::save_committed(node *n, std::uint64_t a, std::uint64_t b, bool apply)
{
    // With apply false nothing changes and only the bytes needed are returned, so write and
    // truncate can ask reserve first.
    constexpr std::uint64_t C = file_data::CHUNK;
    std::uint64_t bytes = 0;
    for (std::uint64_t i = a / C; a < b && i * C < b; i++) {
        // The first copy is the committed content; taking it again would save uncommitted bytes.
        if (n->committed.count(i))
            continue;
        std::size_t len = committed_len(*n, i);
        bytes += len;
        if (apply) {
            n->data.own(i);
            const std::uint8_t *src = len ? n->data.chunks[i].data() : nullptr;
            n->committed.emplace(i, std::vector<std::uint8_t>(src, src + len));
        }
    }
    if (apply) {
        n->committed_bytes += bytes;
        used_bytes += bytes;
    }
    return bytes;
}

void fs::cut_committed(node *n, std::uint64_t size)
{
    constexpr std::uint64_t C = file_data::CHUNK;
    for (auto it = n->committed.lower_bound(size / C); it != n->committed.end();) {
        // For size = CHUNK + 10, the copy of chunk 1 keeps at most 10 bytes and the later ones go.
        std::uint64_t keep = size > it->first * C ? size - it->first * C : 0;
        if (it->second.size() > keep) {
            std::uint64_t drop = it->second.size() - keep;
            n->committed_bytes -= drop;
            used_bytes -= drop;
            it->second.resize(static_cast<std::size_t>(keep));
            it->second.shrink_to_fit();
        }
        it = keep == 0 ? n->committed.erase(it) : std::next(it);
    }
}

void fs::forget(std::uint64_t id)
{
    auto it = nodes.find(id);
    if (it == nodes.end())
        return;
    // Gives back content and copies alike; pointers to the node are invalid once it is erased.
    used_bytes -= it->second->data.size + it->second->committed_bytes;
    nodes.erase(it);
}

int fs::write(node *n, std::uint64_t off, const std::uint8_t *p, std::size_t len, bool stable)
{
    // Written as a subtraction so that off + len cannot overflow before it is tested.
    if (off > max_file_size || len > max_file_size - off)
        return S_FBIG;
    if (len == 0)
        return S_OK;  // writes nothing: neither the size nor the times change
    constexpr std::uint64_t C = file_data::CHUNK;
    std::uint64_t end = off + len, new_size = std::max(end, n->data.size);
    // An uncommitted write first copies the committed content it changes.
    // A committed one commits everything up to its end: what uncommitted
    // writes left between the committed size and its start becomes zeros
    // there, and the committed copies under it take its bytes too.
    auto prepare = [&](bool apply) {
        if (!stable)
            return save_committed(n, off, std::min(end, n->committed_size), apply);
        std::uint64_t zero_to = std::min(off, n->data.size);
        std::uint64_t bytes = save_committed(n, n->committed_size, zero_to, apply);
        // A chunk with a copy would be rolled back by reboot, so the committed bytes go into the
        // copy too. A chunk without one needs nothing, as its data is what is kept.
        for (std::uint64_t i = off / C; i * C < end; i++) {
            auto it = n->committed.find(i);
            std::uint64_t from = std::max(off, i * C), to = std::min(end, i * C + C);
            // Without apply, a copy the zero tail would make has its length.
            std::uint64_t have;
            if (it != n->committed.end())
                have = it->second.size();
            else if (!apply && n->committed_size < zero_to && i * C < zero_to && i * C + C > n->committed_size)
                have = committed_len(*n, i);
            else
                continue;
            // With 10 bytes in the copy and a write to bytes 20 to 29 of the chunk, grow is 20;
            // the resize fills 10 to 19 with zeros.
            std::uint64_t grow = to - i * C > have ? to - i * C - have : 0;
            bytes += grow;
            if (!apply)
                continue;
            std::vector<std::uint8_t> &copy = it->second;
            copy.resize(static_cast<std::size_t>(have + grow));
            std::memcpy(copy.data() + (from - i * C), p + (from - off), static_cast<std::size_t>(to - from));
            n->committed_bytes += grow;
            used_bytes += grow;
        }
        return bytes;
    };
    if (int st = reserve(n, new_size, prepare(false)); st != S_OK)
        return st;
    // Has to come before put, which overwrites the content being saved, and after reserve, so that
    // a refusal leaves the file untouched.
    prepare(true);
    used_bytes += new_size - n->data.size;
    n->data.put(off, p, len);
    if (stable)
        n->committed_size = std::max(n->committed_size, end);
    touch(n, true, true);
    return S_OK;
}

int fs::write_shared(node *n, std::uint64_t off, const std::shared_ptr<const std::vector<std::uint8_t>> &buf,
                     std::size_t from, std::size_t len)
{
    if (from > buf->size() || len > buf->size() - from)
        return S_INVAL;
    // Sharing works only for an append to a file without uncommitted state; other cases copy the
    // bytes as a committed write.
    if (off != n->data.size || !n->committed.empty() || n->committed_size != n->data.size || len == 0)
        return write(n, off, buf->data() + from, len, true);
    if (off > max_file_size || len > max_file_size - off)
        return S_FBIG;
    if (int st = reserve(n, off + len, 0); st != S_OK)
        return st;
    used_bytes += len;
    n->data.append_shared(buf, from, len);
    n->committed_size = off + len;
    touch(n, true, true);
    return S_OK;
}

int fs::truncate(node *n, std::uint64_t size)
{
    // Bytes an uncommitted write left between the committed size and the
    // new size are zeros once the size is committed.
    std::uint64_t upto = std::min(size, n->data.size);
    std::uint64_t extra = size > n->committed_size ? save_committed(n, n->committed_size, upto, false) : 0;
    if (int st = reserve(n, size, extra); st != S_OK)
        return st;
    // Runs before data.resize, while the old chunks are still there to copy.
    if (size > n->committed_size)
        save_committed(n, n->committed_size, upto, true);
    else
        cut_committed(n, size);
    n->committed_size = size;
    used_bytes = used_bytes - n->data.size + size;
    n->data.resize(size);
    touch(n, true, true);
    return S_OK;
}

void fs::commit(node *n)
{
    // The data is now what reboot keeps, so the copies are dropped and their space returned.
    used_bytes -= n->committed_bytes;
    n->committed_bytes = 0;
    n->committed.clear();
    n->committed_size = n->data.size;
}

std::uint64_t fs::verifier()
{
    std::lock_guard<std::mutex> g(verf_mu_);
    return verf_;
}

void fs::new_verifier()
{
    // The verifier has its own mutex, so reboot can call this while holding mu.
    std::lock_guard<std::mutex> g(verf_mu_);
    std::uint64_t old = verf_;
    // Repeats until the value differs, since NFS clients notice lost writes by a changed verifier.
    do
        verf_ = random64();
    while (verf_ == old);
}

void fs::reboot()
{
    std::lock_guard<std::mutex> g(mu);
    used_bytes = 0;
    for (auto &[id, n] : nodes) {
        // Copies go back before the resize: set_chunk needs the chunk to exist, and the resize
        // then cuts off uncommitted bytes past the committed size.
        for (auto &[i, copy] : n->committed)
            n->data.set_chunk(i, std::move(copy));
        n->committed.clear();
        n->committed_bytes = 0;
        n->data.resize(n->committed_size);
        used_bytes += n->data.size;
    }
    new_verifier();
}

}  // namespace qzsim
