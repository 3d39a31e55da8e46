/*
 * Remembers which locations belong to a storage unit, host and user, in a fixed table of slots
 * guarded by one mutex. The three names are folded into one string key, and lookup, insert,
 * invalidate and statistics find their slot by scanning for it. The table exists only between init
 * and destroy, and those calls fail with 5014 outside that time; the mutex is set up once and
 * outlives both. Location arrays are copied on the way in and on the way out, so callers and the
 * cache do not share them. When every slot is taken, slots are replaced in turn.
 */
#include "api/qzp_location_cache.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_mutex.h"

#define QZP_MTYPE_LOC 36
#define QZP_MTYPE_LOC_CACHE 93
#define QZP_LOC_USER_MAX 32

namespace {

// A used slot owns both key and info.locations. An unused slot is all zero, which lets copy_info
// treat its null array as nothing to free.
typedef struct qzp_loc_cache_entry {
    qz_uint32_t in_use;
    char *key;
    qz_uint64_t hits;
    qzp_location_info_t info;
} qzp_loc_cache_entry_t;

struct loc_cache {
    qzp_loc_cache_entry_t *entries;
    qz_uint32_t inited;
    qz_mutex_t mutex;
    // The number of slots in use, kept in step by insert and free_entry_locked. At zero, lookup
    // and statistics skip the scan.
    qz_int32_t valid;
    // The next slot to replace once the table is full. It moves round the table in order and takes
    // no account of hits.
    qz_uint32_t victim;
    qz_uint64_t cache_hits, cache_miss, num_qznrs_connect, num_force_lookup, num_entry_replace;
};
loc_cache g_cache;
// Guards the set-up of the mutex, which destroy leaves in place, so the cache can be built again
// later.
std::once_flag g_cache_once;

struct cache_guard {
    cache_guard() { qz_mutex_lock(&g_cache.mutex); }
    ~cache_guard() { qz_mutex_unlock(&g_cache.mutex); }
    cache_guard(const cache_guard &) = delete;
    cache_guard &operator=(const cache_guard &) = delete;
};

// Builds "su:user:host" with the host in lower case, so hosts match whatever their case while unit
// and user must match exactly. Unit "su1", user "Bob" and host "DD-One" give "su1:Bob:dd-one". out
// needs QZP_LOC_KEY_MAX + 1 bytes and is an empty string on failure.
qz_err_t *make_key(const char *su, const char *host, const char *user, char *out)
{
    out[0] = '\0';
    if (su == nullptr || host == nullptr || user == nullptr)
        return qz_err_fmt(5008, "Invalid args: or more input ptrs NULL.");
    size_t ulen = std::strlen(user);
    if (ulen > QZP_LOC_USER_MAX)
        return qz_err_fmt(5008, "Configuration Parameter failure, username invalid, len = %llu",
                          static_cast<unsigned long long>(ulen));
    // The 3 covers the two colons and the terminator: the names "su1", "Bob" and "DD-One" count as
    // 3 + 3 + 6 + 3 = 15 for a key of 14 characters.
    if (std::strlen(su) + std::strlen(host) + ulen + 3 > QZP_LOC_KEY_MAX)
        return qz_err_fmt(5002, "Size of key %s is greater than maximum allowed value %d", "", QZP_LOC_KEY_MAX);
    int n = std::snprintf(out, QZP_LOC_KEY_MAX + 1, "%s:%s:", su, user);
    for (const char *h = host; *h != '\0' && n < QZP_LOC_KEY_MAX; h++)
        out[n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*h)));
    out[n] = '\0';
    return nullptr;
}

// dst must be initialised, because its old array is either reused or freed. An empty source
// empties dst and is reported as an error, so an empty list does not pass for a cached answer.
qz_err_t *copy_info(qzp_location_info_t *dst, const qzp_location_info_t *src)
{
    if (dst == nullptr || src == nullptr)
        return qz_err_fmt(5008, "Copy of location information failed");
    dst->type = src->type;
    if (src->count == 0 || src->locations == nullptr) {
        qz_free(dst->locations);
        dst->locations = nullptr;
        dst->count = 0;
        return qz_err_fmt(5008, "Locations count cannot be 0");
    }
    // An array of the right length is overwritten in place, which spares an allocation when an
    // entry is refreshed with the same number of locations.
    if (dst->count != src->count || dst->locations == nullptr) {
        qz_free(dst->locations);
        // Cleared before the allocation, so a failure leaves dst as a consistent empty record:
        // null array, count 0.
        dst->count = 0;
        size_t bytes = static_cast<size_t>(src->count) * sizeof(qzp_location_t);
        dst->locations = static_cast<qzp_location_t *>(qz_malloc(bytes, QZP_MTYPE_LOC));
        if (dst->locations == nullptr)
            return qz_err_fmt(5001, "Failed to allocate %ud bytes for location cache", static_cast<unsigned>(bytes));
        dst->count = src->count;
    }
    std::memcpy(dst->locations, src->locations, static_cast<size_t>(src->count) * sizeof(qzp_location_t));
    return nullptr;
}

// The caller holds the mutex and has checked inited, as entries is null otherwise. Returns the
// slot index, or -1 when no slot has the key.
qz_int32_t find_locked(const char *key)
{
    for (qz_int32_t i = 0; i < QZP_LOC_CACHE_SLOTS; i++)
        if (g_cache.entries[i].in_use && std::strcmp(g_cache.entries[i].key, key) == 0)
            return i;
    return -1;
}

// For slots in use only, since each call lowers valid by one. The slot is zeroed so that no freed
// pointer stays behind for the next insert.
void free_entry_locked(qzp_loc_cache_entry_t *e)
{
    qz_free(e->info.locations);
    qz_free(e->key);
    *e = qzp_loc_cache_entry_t{};
    g_cache.valid--;
}

char *dup_key(const char *key)
{
    size_t n = std::strlen(key) + 1;
    auto *k = static_cast<char *>(qz_malloc(n, QZP_MTYPE_LOC));
    if (k != nullptr)
        std::memcpy(k, key, n);
    return k;
}

}  // namespace

// Frees the array but not the structure, which belongs to the caller. With the pointer cleared, a
// second call does nothing.
void qzpi_location_info_free(qzp_location_info_t *info)
{
    if (info == nullptr)
        return;
    qz_free(info->locations);
    info->locations = nullptr;
    info->count = 0;
}

void qzpi_location_cache_lock_init(void)
{
    std::call_once(g_cache_once, [] { qz_mutex_init(&g_cache.mutex, "QZP Location cache mutex"); });
}

// May be called repeatedly: once the table exists, further calls return at once and keep both
// entries and counters. The counters restart when the table is built anew.
qz_err_t *qzpi_location_cache_init(void)
{
    qzpi_location_cache_lock_init();
    cache_guard g;
    if (g_cache.inited)
        return nullptr;
    g_cache.entries = static_cast<qzp_loc_cache_entry_t *>(
        qz_calloc(QZP_LOC_CACHE_SLOTS, sizeof(qzp_loc_cache_entry_t), QZP_MTYPE_LOC_CACHE));
    if (g_cache.entries == nullptr)
        return qz_err_fmt(5001, "Failed to allocate memory for QZP location cache.");
    g_cache.valid = 0;
    g_cache.victim = 0;
    g_cache.cache_hits = g_cache.cache_miss = g_cache.num_qznrs_connect = g_cache.num_force_lookup =
        g_cache.num_entry_replace = 0;
    g_cache.inited = 1;
    return nullptr;
}

void qzpi_location_cache_destroy(void)
{
    qzpi_location_cache_lock_init();
    cache_guard g;
    if (!g_cache.inited)
        return;
    for (qz_int32_t i = 0; i < QZP_LOC_CACHE_SLOTS; i++) {
        qzp_loc_cache_entry_t *e = &g_cache.entries[i];
        if (!e->in_use)
            continue;
        // Logged before the release, because the message prints the key that the next call frees.
        qz_log(2, 7, nullptr, "%s: Freeing cached location entry at index %d with key %s",
               "qzpi_location_cache_entries_destroy", i, e->key);
        free_entry_locked(e);
    }
    qz_free(g_cache.entries);
    g_cache.entries = nullptr;
    g_cache.cache_hits = g_cache.cache_miss = g_cache.num_qznrs_connect = g_cache.num_force_lookup =
        g_cache.num_entry_replace = 0;
    g_cache.valid = 0;
    // Cleared under the mutex, so a call that was waiting for it finds the cache closed and does
    // not reach the freed table.
    g_cache.inited = 0;
}

// On success out owns its own copy, to be released with qzpi_location_info_free. A miss has its
// own code, 5049, so a caller can tell it from bad arguments or a closed cache.
qz_err_t *qzpi_lookup_location_in_cache(const char *su, const char *host, const char *user,
                                        qzp_location_info_t *out)
{
    char key[QZP_LOC_KEY_MAX + 1];
    qz_err_t *err = make_key(su, host, user, key);
    if (err != nullptr)
        return err;
    cache_guard g;
    if (!g_cache.inited)
        return qz_err_fmt(5014, "Location cache is not initialized");
    qz_int32_t i = g_cache.valid > 0 ? find_locked(key) : -1;
    if (i < 0) {
        g_cache.cache_miss++;
        qz_log(2, 7, nullptr, "%s: Location info not found in cache", __func__);
        return qz_err_fmt(5049, "Location info not found in cache");
    }
    qz_log(2, 7, nullptr, "%s(): Key: %s Location info found in cache[size:%d] at index %d", __func__, key,
           g_cache.valid, i);
    *out = qzp_location_info_t{};
    // out is zeroed just before, because copy_info would otherwise free whatever pointer the
    // caller's record happened to hold. An array already in out is therefore not released here.
    if ((err = copy_info(out, &g_cache.entries[i].info)) != nullptr)
        return err;
    // Counted only after the copy has worked, so a failed copy is neither a hit nor a miss.
    g_cache.entries[i].hits++;
    g_cache.cache_hits++;
    return nullptr;
}

qz_err_t *qzpi_cache_location_insert(const char *su, const char *host, const char *user,
                                     const qzp_location_info_t *info)
{
    char key[QZP_LOC_KEY_MAX + 1];
    {
        // A first look that lets a closed cache be reported ahead of any complaint about the
        // names. The lock is dropped at the end of this block and taken again below.
        cache_guard g;
        if (!g_cache.inited)
            return qz_err_fmt(5014, "Location cache is not initialized");
    }
    qz_err_t *err = make_key(su, host, user, key);
    if (err != nullptr)
        return err;
    cache_guard g;
    // Tested again because the cache may have been destroyed while the lock was not held.
    if (!g_cache.inited)
        return qz_err_fmt(5014, "Location cache is not initialized");
    qz_int32_t free_slot = -1;
    // The scan goes on past a free slot, since the same key may sit further along. Stopping early
    // could store one key twice.
    for (qz_int32_t i = 0; i < QZP_LOC_CACHE_SLOTS; i++) {
        qzp_loc_cache_entry_t *e = &g_cache.entries[i];
        if (!e->in_use) {
            if (free_slot < 0)
                free_slot = i;
        } else if (std::strcmp(e->key, key) == 0) {
            qz_log(2, 7, nullptr, "%s(): Key: %s Updating location info in cache", __func__, key);
            return copy_info(&e->info, info);
        }
    }
    // The key is copied before a slot is chosen, so running out of memory here costs no existing
    // entry.
    char *k = dup_key(key);
    if (k == nullptr)
        return qz_err_fmt(5001, "Failed to allocate %ud bytes for keys.", static_cast<unsigned>(std::strlen(key) + 1));
    qzp_loc_cache_entry_t *e;
    if (free_slot >= 0) {
        qz_log(2, 7, nullptr, "%s(): Inserting to location cache[size:%d] at index %d with key:%s", __func__,
               g_cache.valid, free_slot, key);
        e = &g_cache.entries[free_slot];
        g_cache.valid++;
    } else {
        // valid stays the same, as one used slot takes over from another. Only the old key is
        // freed here; the old location array stays in info for copy_info to reuse or free.
        e = &g_cache.entries[g_cache.victim];
        qz_log(2, 7, nullptr,
               "%s(): Cache is full so replacing location_info at index %d, [key_getting_replaced:%s]in cache with "
               "key %s",
               __func__, static_cast<int>(g_cache.victim), e->key, key);
        qz_free(e->key);
        // The modulo brings the slot after the last one back to 0, and the next replacement takes
        // the neighbour of this one.
        g_cache.victim = (g_cache.victim + 1) % QZP_LOC_CACHE_SLOTS;
        g_cache.num_entry_replace++;
    }
    e->in_use = 1;
    e->key = k;
    e->hits = 0;
    // Freeing the slot also frees the new key and lowers valid, undoing the increment for a fresh
    // slot. For a replaced slot the old entry is gone too, and the slot becomes free.
    if ((err = copy_info(&e->info, info)) != nullptr)
        free_entry_locked(e);
    return err;
}

// Removing a key that is not cached counts as success, so callers need not look it up first.
qz_err_t *qzpi_invalidate_location_cache(const char *su, const char *host, const char *user)
{
    char key[QZP_LOC_KEY_MAX + 1];
    qz_err_t *err = make_key(su, host, user, key);
    if (err != nullptr)
        return err;
    cache_guard g;
    if (!g_cache.inited)
        return qz_err_fmt(5014, "Location cache is not initialized");
    qz_int32_t i = find_locked(key);
    if (i >= 0) {
        qz_log(2, 7, nullptr, "%s(): Key: %s Location info found in cache[size:%d] at index %d", __func__, key,
               g_cache.valid, i);
        free_entry_locked(&g_cache.entries[i]);
    }
    return nullptr;
}

// out must hold QZP_LOC_STATS_LEN bytes, and longer text is cut to fit. Reading the statistics
// changes no counter, and an uncached unit still gets the totals, without its own hit count.
qz_err_t *qzpi_get_location_cache_stats(const char *su, const char *host, const char *user, char *out)
{
    char key[QZP_LOC_KEY_MAX + 1];
    qz_err_t *err = make_key(su, host, user, key);
    if (err != nullptr)
        return err;
    cache_guard g;
    if (!g_cache.inited)
        return qz_err_fmt(5014, "Location cache is not initialized");
    auto u = [](qz_uint64_t v) { return static_cast<unsigned long long>(v); };
    qz_int32_t i = g_cache.valid > 0 ? find_locked(key) : -1;
    // The figure printed as num_qznrs_connect is the sum of both counters: 7 ordinary and 3 forced
    // lookups print as 10, with num_force_lookup as 3.
    qz_uint64_t lookups = g_cache.num_qznrs_connect + g_cache.num_force_lookup;
    if (i >= 0) {
        std::snprintf(out, QZP_LOC_STATS_LEN,
                      "qzp_location_cache stats: Total cache_hits: %llu, cache_miss: %llu, num_qznrs_connect: %llu, "
                      "num_force_lookup: %llu, num_entry_replace: %llu, num_valid_cache_entries: %d, cache_hit for "
                      "storage_unit %s: %llu \n",
                      u(g_cache.cache_hits), u(g_cache.cache_miss), u(lookups), u(g_cache.num_force_lookup),
                      u(g_cache.num_entry_replace), g_cache.valid, su, u(g_cache.entries[i].hits));
    } else {
        qz_log(2, 7, nullptr, "%s: Stats per Storage unit can not be printed", __func__);
        std::snprintf(out, QZP_LOC_STATS_LEN,
                      "qzp_location_cache stats: Total cache_hits: %llu, cache_miss: %llu, num_qznrs_connect: %llu, "
                      "num_force_lookup: %llu, num_entry_replace: %llu, num_valid_cache_entries: %d\n",
                      u(g_cache.cache_hits), u(g_cache.cache_miss), u(lookups), u(g_cache.num_force_lookup),
                      u(g_cache.num_entry_replace), g_cache.valid);
    }
    return nullptr;
}

// Sets up the mutex itself and does not test inited, so it can be called before init. Counts made
// that early are reset when init builds the table.
void qzpi_location_cache_count_lookup(qz_bool_t forced)
{
    qzpi_location_cache_lock_init();
    cache_guard g;
    if (forced)
        g_cache.num_force_lookup++;
    else
        g_cache.num_qznrs_connect++;
}
