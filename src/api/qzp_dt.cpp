/*
 * Resolves integer descriptors to reference-counted records and hands connections out locked.
 * Insert puts a record into the lowest free slot and packs slot and signature into the descriptor;
 * a get finds the record again and counts a reference, which the matching put gives back. Remove
 * takes out only an unreferenced record, while retire takes out a referenced one and leaves the
 * freeing to the last put. Slots, signatures and the retired flag change only under the write
 * lock; what a connection is doing is guarded by its own mutex, which is taken after the table
 * lock is let go.
 */
#include "api/qzp_dt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "api/qzp_plugin.h"
#include "core/qzcl_core.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_atomic.h"
#include "runtime/qz_log.h"

namespace {

#define QZP_MTYPE_DT 36
// A slot being moved to another node of a scale-out system.
#define QZP_SLOT_REDIRECTING 0x2u

// Every export looks its handles up: one read lock shared by all threads
// would put all of them on one cache line. The table's lock is split into
// shards: a reader takes its own thread's shard, a writer (insert, remove,
// retire: connects, opens, closes) takes them all, in order.
constexpr unsigned kDtShards = 32;
// The alignment rounds the size up to whole 64-byte units, so neighbouring locks in the array
// never share one.
struct alignas(64) dt_shard {
    qz_rwlock_t lock;
};

// recs has capacity entries, a null entry is a free slot, and count is the number of non-null
// ones. recs is null while capacity is 0.
struct dt_table {
    qzp_dt_hdr_t **recs;
    qz_uint32_t capacity;
    qz_uint32_t count;
    dt_shard shards[kDtShards];
};
dt_table g_des_table;

// A thread draws its shard once and keeps it. Threads 0 to 31 get one each, and the thread after
// them wraps to shard 0 (32 % 32).
qz_rwlock_t *reader_lock()
{
    static std::atomic<unsigned> next{0};
    thread_local unsigned shard = next.fetch_add(1, std::memory_order_relaxed) % kDtShards;
    return &g_des_table.shards[shard].lock;
}

struct rd_guard {
    qz_rwlock_t *lock = reader_lock();
    rd_guard() { qz_rwlock_rdlock(lock); }
    ~rd_guard() { qz_rwlock_rdunlock(lock); }
    rd_guard(const rd_guard &) = delete;
    rd_guard &operator=(const rd_guard &) = delete;
};
// Holding every shard shuts out every reader. A thread that already holds a rd_guard must not
// create one of these: it would wait for its own shard.
struct wr_guard {
    wr_guard()
    {
        // Writers all start at shard 0, so two of them queue there instead of each holding shards
        // the other needs.
        for (dt_shard &s : g_des_table.shards)
            qz_rwlock_wrlock(&s.lock);
    }
    ~wr_guard()
    {
        for (unsigned i = kDtShards; i-- > 0;)
            qz_rwlock_wrunlock(&g_des_table.shards[i].lock);
    }
    wr_guard(const wr_guard &) = delete;
    wr_guard &operator=(const wr_guard &) = delete;
};

// Shifting left by 20 puts bit 11 in the sign bit: 0x1234D005 gives slot 5, while low bits 0x800
// give -2048.
qz_int32_t desc_slot(qzp_descriptor_t d)
{
    // The low 12 bits, sign-extended: slots of 2048 and above read negative.
    return static_cast<qz_int32_t>(static_cast<qz_uint32_t>(d) << 20) >> 20;
}
qz_int16_t desc_sig(qzp_descriptor_t d) { return static_cast<qz_int16_t>(d >> 16); }

// The record in the descriptor's slot when the signatures match; the caller
// holds the table lock.
qzp_dt_hdr_t *lookup_locked(qzp_descriptor_t d)
{
    // A signature may be 0, so descriptor 0 would otherwise match a record in slot 0. -1 is what a
    // failed insert leaves in *desc.
    if (d == 0 || d == -1)
        return nullptr;
    qz_int32_t slot = desc_slot(d);
    // The sign is tested first because the cast would turn a negative slot into a huge index.
    if (slot < 0 || static_cast<qz_uint32_t>(slot) >= g_des_table.capacity)
        return nullptr;
    // A slot is reused after its record leaves; the signature tells an old descriptor from the new
    // occupant's.
    qzp_dt_hdr_t *rec = g_des_table.recs[slot];
    if (rec == nullptr || rec->signature != desc_sig(d))
        return nullptr;
    return rec;
}

// Runs only when nobody can reach the record any more. Only connection records contain a mutex, so
// the magic is tested before the cast.
void free_record(qzp_dt_hdr_t *rec)
{
    if (rec->magic == QZP_CONN_MAGIC)
        qz_mutex_destroy(&reinterpret_cast<qzp_conn_t *>(rec)->conn_mutex);
    rec->magic = 0;
    qz_free(rec);
}

// Drops one reference; a retired record is freed with its last one.
void unref(qzp_dt_hdr_t *rec)
{
    qz_int32_t left = static_cast<qz_int32_t>(
        qz_atomic32_dec_return(reinterpret_cast<volatile qz_uint32_t *>(&rec->ref_cnt)));
    // A record still in the table stays allocated at zero references, ready for the next lookup;
    // only a retired one is freed here.
    if (left == 0 && qz_atomic32_read(&rec->retired) != 0)
        free_record(rec);
}

void take_ref(qzp_dt_hdr_t *rec)
{
    qz_atomic32_inc(reinterpret_cast<volatile qz_uint32_t *>(&rec->ref_cnt));
}

qz_int32_t ref_count(const qzp_dt_hdr_t *rec)
{
    return static_cast<qz_int32_t>(qz_atomic32_read(reinterpret_cast<const volatile qz_uint32_t *>(&rec->ref_cnt)));
}

qz_bool_t cd_valid(qz_int32_t cd) { return cd >= 0 && cd < QZP_MAX_CL_CONN; }

}  // namespace

void _qzp_dt_init(void)
{
    g_des_table.recs = nullptr;
    g_des_table.capacity = 0;
    g_des_table.count = 0;
    for (dt_shard &sh : g_des_table.shards)
        qz_rwlock_init(&sh.lock, "g_des_table qzp rwlock");
}

// Frees the slot array but not the records it points to, and takes no lock, so no other thread may
// be using the table by then.
void _qzp_dt_shutdown(void)
{
    qz_free(g_des_table.recs);
    g_des_table.recs = nullptr;
    g_des_table.capacity = 0;
    g_des_table.count = 0;
    for (dt_shard &sh : g_des_table.shards)
        qz_rwlock_destroy(&sh.lock);
}

qz_uint32_t _qzp_dt_capacity(void)
{
    rd_guard g;
    return g_des_table.capacity;
}

qz_uint32_t _qzp_dt_count(void)
{
    rd_guard g;
    return g_des_table.count;
}

// Reuses the lowest free slot and grows the array only when there is none. The table stores the
// pointer itself, so the record must stay allocated until it is removed or retired.
qz_errno_t _qzp_dt_insert(qzp_dt_hdr_t *rec, qzp_descriptor_t *desc)
{
    *desc = -1;
    wr_guard g;
    qz_uint32_t slot = 0;
    while (slot < g_des_table.capacity && g_des_table.recs[slot] != nullptr)
        slot++;
    // Descriptors of slots past 2048 would never resolve.
    if (slot >= QZP_DT_MAX_SLOTS)
        return 5001;
    // Capacity goes 0, 256, 512 and so on up to 2048. With all 2048 slots taken the search ends at
    // slot 2048 and the test above returns before any growth.
    if (slot == g_des_table.capacity) {
        qz_uint32_t cap = g_des_table.capacity + QZP_DT_GROW;
        auto **grown = static_cast<qzp_dt_hdr_t **>(qz_malloc_failhard(cap * sizeof(qzp_dt_hdr_t *), QZP_MTYPE_DT));
        if (g_des_table.capacity > 0)
            std::memcpy(grown, g_des_table.recs, g_des_table.capacity * sizeof(qzp_dt_hdr_t *));
        // The new tail must be null, since a null entry is how the search recognises a free slot.
        std::memset(grown + g_des_table.capacity, 0, QZP_DT_GROW * sizeof(qzp_dt_hdr_t *));
        qz_free(g_des_table.recs);
        g_des_table.recs = grown;
        g_des_table.capacity = cap;
    }
    // Fifteen bits keep the descriptor positive, and 0xD000 keeps it from being 0. Signature
    // 0x1234 in slot 5 gives 0x1234D005; signature 0 in slot 0 gives 0xD000.
    qz_int16_t sig = static_cast<qz_int16_t>(_qzp_rand() & 0x7FFF);
    rec->signature = sig;
    // The table counts no reference of its own, so a record nobody has looked up can be removed
    // straight away.
    rec->ref_cnt = 0;
    rec->retired = 0;
    g_des_table.recs[slot] = rec;
    g_des_table.count++;
    *desc = static_cast<qzp_descriptor_t>((static_cast<qz_uint32_t>(sig) << 16) | 0xD000u | (slot & 0xFFFu));
    return 0;
}

qz_errno_t _qzp_dt_remove(qzp_descriptor_t desc, qzp_dt_hdr_t **out)
{
    *out = nullptr;
    char msg[128] = "";
    qz_errno_t rc = 0;
    {
        wr_guard g;
        qz_int32_t slot = desc_slot(desc);
        // An empty or out-of-range slot counts as success with *out null, so the caller must test
        // *out before using it.
        if (slot < 0 || static_cast<qz_uint32_t>(slot) >= g_des_table.capacity ||
            g_des_table.recs[slot] == nullptr)
            return 0;
        qzp_dt_hdr_t *rec = g_des_table.recs[slot];
        if (rec->signature != desc_sig(desc)) {
            rc = 5008;
            qz_snprintf(msg, sizeof(msg), "Signature did not match: DT Sig:%d, Arg Sig: %d", rec->signature,
                        desc_sig(desc));
        } else if (ref_count(rec) != 0) {
            // The count cannot rise during this test, because a lookup needs a shard that this
            // writer holds.
            rc = 5012;
            qz_snprintf(msg, sizeof(msg), "Ref Count is non zero:%d", ref_count(rec));
        } else {
            // From here the record belongs to the caller, and this function does not free it.
            g_des_table.recs[slot] = nullptr;
            g_des_table.count--;
            *out = rec;
        }
    }
    // Logged after the guard is gone, so readers do not wait for the log. The text was built under
    // the lock because the record may be freed once it is released.
    if (rc != 0)
        qz_log(2, 3, nullptr, "%s Remove qzp_fd[%d] Descriptor failed, Err: %d-%s", "_qzp_dt_remove", desc, rc, msg);
    return rc;
}

qz_errno_t _qzp_dt_retire(qzp_descriptor_t desc, qzp_dt_hdr_t *rec)
{
    qz_int32_t others = 0;
    {
        wr_guard g;
        // Also catches a second retire of the same record: its slot is already empty or holds
        // another one.
        if (lookup_locked(desc) != rec)
            return 5008;
        g_des_table.recs[desc_slot(desc)] = nullptr;
        g_des_table.count--;
        // Set while all readers are shut out, so a put sees either a record in its slot or a
        // retired one, never a state in between.
        qz_atomic32_set(&rec->retired, 1);
        // The caller's reference is not counted as another holder.
        others = ref_count(rec) - 1;
    }
    // With ref_cnt 1 only the caller is left and the result is 0; with 3, others is 2 and 5012 is
    // returned. In both cases the caller must still put its reference.
    if (others <= 0)
        return 0;
    qz_log(2, 3, nullptr, "%s Remove qzp_fd[%d] Descriptor failed, Err: %d-Ref Count is non zero:%d",
           "_qzp_dt_remove", desc, 5012, others);
    return 5012;
}

// The answer holds only for the moment of the call; code that goes on to use the record needs
// _qzp_dt_get.
qz_bool_t _qzp_dt_valid(qzp_descriptor_t desc)
{
    rd_guard g;
    return lookup_locked(desc) != nullptr;
}

qzp_dt_hdr_t *_qzp_dt_get(qzp_descriptor_t desc)
{
    rd_guard g;
    qzp_dt_hdr_t *rec = lookup_locked(desc);
    // Counted before the read lock is dropped; otherwise a remove could take the record out
    // between the lookup and the count.
    if (rec != nullptr)
        take_ref(rec);
    return rec;
}

qzp_conn_t *_qzp_dt_get_conn(qzp_descriptor_t desc)
{
    qzp_conn_t *conn = nullptr;
    {
        rd_guard g;
        qzp_dt_hdr_t *rec = lookup_locked(desc);
        // Another kind of record has no conn_mutex, so it is refused before the cast and before a
        // reference is taken.
        if (rec == nullptr || rec->magic != QZP_CONN_MAGIC)
            return nullptr;
        conn = reinterpret_cast<qzp_conn_t *>(rec);
        take_ref(rec);
    }
    // The reference keeps the record (and its mutex) alive while this thread
    // waits for the lock without holding the table.
    if (_qzp_lock_virtual_connection(conn) != nullptr) {
        // The failed lock holds no mutex, so only the reference is given back; _qzp_dt_put_conn
        // would unlock a mutex this thread does not own.
        _qzp_dt_put(desc, &conn->hdr);
        return nullptr;
    }
    return conn;
}

void _qzp_dt_put(qzp_descriptor_t desc, qzp_dt_hdr_t *rec)
{
    if (rec == nullptr)
        return;
    // Only written on a refused release: zeroing its 4 KiB on every call
    // would cost more than the release itself.
    char msg[QZP_DT_MSG_LEN];
    msg[0] = '\0';
    {
        rd_guard g;
        // A retired record has left its slot, which may now hold another record, so comparing with
        // the table would refuse a rightful release.
        if (qz_atomic32_read(&rec->retired) == 0) {
            qz_int32_t slot = desc_slot(desc);
            qzp_dt_hdr_t *in_table = (slot >= 0 && static_cast<qz_uint32_t>(slot) < g_des_table.capacity)
                                         ? g_des_table.recs[slot]
                                         : nullptr;
            if (in_table != rec)
                qz_snprintf(msg, sizeof(msg), "Pointer value doesn't match ArgPtr: %p, TablePtr: %p, Offset: %d",
                            static_cast<void *>(rec), static_cast<void *>(in_table), slot);
            else if (rec->signature != desc_sig(desc))
                qz_snprintf(msg, sizeof(msg), "Signature didn't match:DT Sig:%d, Arg Sig: %d, offset: %d",
                            rec->signature, desc_sig(desc), slot);
        }
        if (msg[0] == '\0' && ref_count(rec) <= 0)
            qz_snprintf(msg, sizeof(msg),
                        "Trying to put a descriptor pointer when ref count is less than or equal to 0\n");
        // The reference is dropped while the read lock is held: a remove in between could let the
        // record be freed before unref reads its retired flag.
        if (msg[0] == '\0') {
            unref(rec);
            return;
        }
    }
    qz_log(2, 3, nullptr, "%s PUT qzp_fd[%d] failed, Err: %d-%s", "_qzp_dt_put", desc, 5008, msg);
}

void _qzp_dt_put_conn(qzp_descriptor_t desc, qzp_conn_t *conn)
{
    if (conn == nullptr) {
        qz_log(2, 3, nullptr, "%s NULL PUT conn ptr passed with desc = %d", "_qzp_dt_put_conn", desc);
        return;
    }
    // Read before the unlock, while no other thread can mark the connection dead.
    qz_int32_t cd = conn->cd[conn->cur_active_cd];
    // The unlock comes before the put, because the put may free the record together with this
    // mutex.
    qz_mutex_unlock(&conn->conn_mutex);
    // An invalid cd is normal for a connection that was just marked dead; it is logged and the
    // reference is still released.
    if (!cd_valid(cd))
        qz_log(2, 3, nullptr, "%s PUT conn %p failed, cd = %d invalid", "_qzp_dt_put_conn", static_cast<void *>(conn),
               cd);
    _qzp_dt_put(desc, &conn->hdr);
}

qzp_file_t *_qzp_allocate_file(void)
{
    auto *f = static_cast<qzp_file_t *>(qz_calloc(1, sizeof(qzp_file_t), QZP_MTYPE_DT));
    if (f != nullptr) {
        f->hdr.magic = QZP_FILE_MAGIC;
        f->filecopy_src_fd = -1;
    }
    return f;
}

qzp_conn_t *_qzp_allocate_conn(qzp_instance_t *instance)
{
    auto *c = static_cast<qzp_conn_t *>(qz_calloc(1, sizeof(qzp_conn_t), QZP_MTYPE_DT));
    if (c == nullptr)
        return nullptr;
    c->hdr.magic = QZP_CONN_MAGIC;
    c->instance = instance;
    // Zero is a valid cd, so the zeroed array would look connected. With -1 the record counts as
    // dead until an entry is filled in.
    for (auto &cd : c->cd)
        cd = -1;
    qz_mutex_init(&c->conn_mutex, "per connection mutex");
    return c;
}

// cur_active_cd is checked before it is used as an index. The result stays true only while the
// caller holds the connection mutex.
qz_bool_t _qzp_conn_live(const qzp_conn_t *conn)
{
    return conn != nullptr && conn->hdr.magic == QZP_CONN_MAGIC && conn->cur_active_cd >= 0 &&
           conn->cur_active_cd < QZP_MAX_CD && cd_valid(conn->cd[conn->cur_active_cd]);
}

void _qzp_conn_mark_dead(qzp_conn_t *conn)
{
    for (auto &cd : conn->cd)
        cd = -1;
}

void _qzp_file_mark_dead(qzp_file_t *file) { file->cl_fd = -1; }

// The caller needs a reference, since the magic is read before the mutex is taken. On success the
// mutex stays locked and the caller must release it.
qz_err_t *_qzp_lock_virtual_connection(qzp_conn_t *conn)
{
    if (conn == nullptr || conn->hdr.magic != QZP_CONN_MAGIC)
        return qz_err_fmt(5008, "Invalid connection");
    qz_mutex_lock(&conn->conn_mutex);
    // Re-checked under the mutex: a disconnect may have marked it dead
    // while this thread waited.
    if (!_qzp_conn_live(conn)) {
        qz_mutex_unlock(&conn->conn_mutex);
        return qz_err_fmt(5008, "Invalid connection");
    }
    return nullptr;
}

qz_err_t *_qzp_lock_file_conn(qzp_file_t *file)
{
    if (file == nullptr || file->hdr.magic != QZP_FILE_MAGIC)
        return qz_err_fmt(5008, "Invalid Input");
    qz_err_t *err = _qzp_lock_virtual_connection(file->conn);
    if (err != nullptr)
        return err;
    // cl_fd is read only under the connection mutex, where a closing thread sets it to -1.
    if (file->cl_fd < 0) {
        qz_mutex_unlock(&file->conn->conn_mutex);
        return qz_err_fmt(5008, "Invalid Input");
    }
    if ((err = _qzp_make_file_current(file)) != nullptr)
        qz_mutex_unlock(&file->conn->conn_mutex);
    return err;
}

qz_err_t *_qzp_make_file_current_cd(const qzp_file_t *file, qz_int32_t *cd)
{
    qzcl_file_t *cf = nullptr;
    qz_err_t *err = qzcl_get_file_nolock(file->cl_fd, &cf);
    if (err != nullptr)
        return err;
    qzcl_conn_t *slot = qzcl_get_conn_from_file(cf);
    if (slot == nullptr)
        return qz_err_fmt(5008, "Invalid Input");
    // Later client-core calls on this slot find the file here. *cd is written only on success.
    slot->cur_file = cf;
    if (cd != nullptr)
        *cd = slot->cd;
    return nullptr;
}

qz_err_t *_qzp_make_file_current(const qzp_file_t *file) { return _qzp_make_file_current_cd(file, nullptr); }

qz_bool_t _qzp_conn_is_redirecting(const qzp_conn_t *conn)
{
    qz_int32_t cd = conn->cd[conn->cur_active_cd];
    if (!cd_valid(cd))
        return 0;
    qzcl_conn_t *slot = nullptr;
    if (qzcl_get_conn(cd, &slot) != nullptr)
        return 0;
    qz_bool_t redirecting = (__atomic_load_n(&slot->flags, __ATOMIC_ACQUIRE) & QZP_SLOT_REDIRECTING) != 0;
    // Gives back what qzcl_get_conn took; the flag was copied out before that.
    qzcl_put_conn(slot);
    return redirecting;
}

// A slot that is not being moved keeps its current file. The slot is fetched again because the
// check above has already given it back.
void _qzp_reset_conn_current_file(qzp_conn_t *conn)
{
    if (!_qzp_conn_is_redirecting(conn))
        return;
    qzcl_conn_t *slot = nullptr;
    if (qzcl_get_conn(conn->cd[conn->cur_active_cd], &slot) != nullptr)
        return;
    slot->cur_file = nullptr;
    qzcl_put_conn(slot);
}

qz_err_t *_qzp_lock_two_conns(qzp_conn_t *a, qzp_conn_t *b)
{
    if (a == b)
        return _qzp_lock_virtual_connection(a);
    // One order for everybody: calls with (a, b) and (b, a) both lock the lower address first, so
    // neither can hold one mutex while waiting for the other's.
    qzp_conn_t *lo = a < b ? a : b;
    qzp_conn_t *hi = a < b ? b : a;
    qz_err_t *err = _qzp_lock_virtual_connection(lo);
    if (err != nullptr)
        return err;
    err = _qzp_lock_virtual_connection(hi);
    if (err != nullptr)
        qz_mutex_unlock(&lo->conn_mutex);
    return err;
}

void _qzp_unlock_two_conns(qzp_conn_t *a, qzp_conn_t *b)
{
    qz_mutex_unlock(&a->conn_mutex);
    if (b != a)
        qz_mutex_unlock(&b->conn_mutex);
}
