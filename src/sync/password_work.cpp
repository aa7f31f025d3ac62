/*
 * Derives imported users' SRP salts, verifiers and encrypted NT hashes, and spreads that work and
 * the making of records over helper threads. PrepareUserPassword checks the inputs and
 * FinishUserPassword does the costly part, which Warmup and ImportStream run through
 * PackedPasswordWork and keep as a packed string. RecordsAhead waits for a run's jobs, unpacks
 * them on its own helpers and hands the records out in user order. ImportStream::Start must come
 * before RecordsAhead is built, and Warmup::Stop before Take.
 */
#include "sync/password_work.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

#include "base/base64.h"
#include "base/cpus.h"
#include "base/guard.h"
#include "crypto/ciphers.h"
#include "sync/log.h"
#include "sqlite/sqlite.h"
#include "srp/srp.h"

namespace orvxia::sync {
namespace {

const srp::BigInt& Multiplier() {
  static const srp::BigInt k = *srp::NumberFromString(srp::RFC5054Group2048Multiplier);
  return k;
}

std::string HexOf(const unsigned char* p, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  char* o = out.data();
  for (size_t i = 0; i < n; ++i) {
    *o++ = hex[p[i] >> 4];
    *o++ = hex[p[i] & 15];
  }
  return out;
}

}  // namespace

namespace {

Error RequireSrpInputs(const std::string& uuid, std::string_view password) {
  if (uuid.empty() || password.empty()) return Errorf("uuid(%v) and password are required", uuid);
  return {};
}

// Salt (stored or fresh) and verifier. Errors as getSRPSaltAndVerifier.
Result<SaltAndVerifier> SaltAndVerifierWith(const std::string& uuid, std::string_view password,
                                            const std::string& storedSalt) {
  if (Error err = RequireSrpInputs(uuid, password)) return err;
  SaltAndVerifier out;
  out.salt = storedSalt;
  // Reusing a stored salt keeps the verifier the same for an unchanged password; only a user
  // without one gets 32 random bytes, spelled as 64 digits.
  if (out.salt.empty()) {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return Errorf("rand.Read failed: %v", Error("random source failed"));
    out.salt = HexOf(raw, sizeof raw);
  }
  const auto& groups = srp::KnownGroups();
  auto client = srp::NewSRPClientWithSalt(&groups.at(srp::RFC5054Group2048), Multiplier(), uuid, password, out.salt);
  if (!client.ok()) {
    return Errorf("create SRP client with salt failed: %v, salt: %v, uuid: %v", client.error(), out.salt, uuid);
  }
  auto v = client->Verifier();
  if (!v.ok()) return Errorf("get verifier from srp client failed: %v", v.error());
  out.verifier = v->Hex();
  return out;
}

// How PackImportResults holds each text.
enum class Held : unsigned char { kText = 0, kHex = 1, kBase64 = 2 };

// Upper-case digits are refused because HexOf writes lower case and could not give them back. An
// empty text passes, so PackOne tests for that first.
bool IsLowerHex(std::string_view t) {
  if (t.size() % 2 != 0) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int HexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Writes one entry: a tag byte, the held length in four bytes of native order, then the held
// bytes. Hex is tried first because it halves the text: "abcd" is both valid hex and canonical
// base64, and is held in 2 bytes instead of 3.
void PackOne(std::string_view text, std::string* out) {
  Held how = Held::kText;
  std::string bytes;
  if (!text.empty() && IsLowerHex(text)) {
    how = Held::kHex;
    bytes.resize(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
    }
  } else if (auto decoded = base64::Decode(text); !text.empty() && decoded.ok() && base64::Encode(*decoded) == text) {
    // Decoding alone is not enough: the text must also equal its own re-encoding, or unpacking
    // would return a different spelling.
    how = Held::kBase64;
    bytes = std::move(*decoded);
  }
  const std::string_view held = how == Held::kText ? text : std::string_view(bytes);
  const auto n = static_cast<uint32_t>(held.size());
  out->push_back(static_cast<char>(how));
  out->append(reinterpret_cast<const char*>(&n), sizeof n);
  out->append(held);
}

// Takes one entry off the front of packed, so calls in a row read the entries in order. A view
// shorter than the 5-byte header or the stated length fails.
bool UnpackOne(std::string_view* packed, std::string* text) {
  uint32_t n = 0;
  if (packed->size() < 1 + sizeof n) return false;
  const auto how = static_cast<Held>((*packed)[0]);
  std::memcpy(&n, packed->data() + 1, sizeof n);
  packed->remove_prefix(1 + sizeof n);
  if (packed->size() < n) return false;
  const std::string_view held = packed->substr(0, n);
  packed->remove_prefix(n);
  switch (how) {
    case Held::kText:
      text->assign(held);
      return true;
    case Held::kHex:
      *text = HexOf(reinterpret_cast<const unsigned char*>(held.data()), held.size());
      return true;
    case Held::kBase64:
      *text = base64::Encode(held);
      return true;
  }
  return false;
}

}  // namespace

std::string PackImportResults(const User& u) {
  std::string out;
  out.reserve(4 * 5 + u.SRPSalt.size() / 2 + u.SRPVerifier.size() / 2 + u.AESKey.size() * 3 / 4 + u.NTPassword.size());
  for (const std::string* text : {&u.SRPSalt, &u.SRPVerifier, &u.AESKey, &u.NTPassword}) PackOne(*text, &out);
  return out;
}

bool UnpackImportResults(std::string_view packed, User* u) {
  // Everything is unpacked into locals first, so a bad entry or leftover bytes leave u untouched.
  // The order is that of the list in PackImportResults.
  std::string texts[4];
  for (std::string& t : texts) {
    if (!UnpackOne(&packed, &t)) return false;
  }
  if (!packed.empty()) return false;
  u->SRPSalt = std::move(texts[0]);
  u->SRPVerifier = std::move(texts[1]);
  u->AESKey = std::move(texts[2]);
  u->NTPassword = std::move(texts[3]);
  return true;
}

Result<SaltAndVerifier> getSRPSaltAndVerifier(const std::string& uuid, std::string_view password) {
  if (Error err = RequireSrpInputs(uuid, password)) return err;
  auto stored = sqlite::GetInstance()->GetSrpSalt(uuid);
  if (!stored.ok()) return stored.error();
  return SaltAndVerifierWith(uuid, password, *stored);
}

Error PrepareUserPassword(User* user, PreparedImport* out) {
  *out = PreparedImport{};
  if (user->Password.empty()) {
    log.Warnf("user(%v)'s password is empty", user->Name);
    user->NTPassword.clear();  // no NT hash leaves the agent outside its envelope
    return {};
  }
  out->hasPassword = true;
  ParsedHash parsed;
  Error err = parseLDAPHashPassword(user->Password, &parsed);
  user->HashType = parsed.HashType;
  user->HashMeta = parsed.HashMeta;
  if (err) return Errorf("parse ldap hash password failed: %v", err);
  if (Error e = RequireSrpInputs(user->UUID, parsed.SRPPassword)) {
    return Errorf("get user(%s) SRP salt and verifier failed: %v", user->Name, e);
  }
  // The NT hash text must read as base64 once upper-cased.
  std::string upper = user->NTPassword;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto decoded = base64::Decode(upper); !decoded.ok()) {
    return Errorf("base64 deocde ntPassword failed: %v", decoded.error());
  }
  out->srpPassword = std::move(parsed.SRPPassword);
  return {};
}

// Leaves the user unchanged on any error: the four fields are assigned only once the verifier and
// the envelope both exist.
Error FinishUserPassword(User* user, const PreparedImport& p) {
  if (!p.hasPassword) return {};
  auto sv = SaltAndVerifierWith(user->UUID, p.srpPassword, p.storedSalt);
  if (!sv.ok()) return Errorf("get user(%s) SRP salt and verifier failed: %v", user->Name, sv.error());
  crypto::SecureString key;
  if (!p.storedAESKey.empty()) {
    auto decoded = crypto::Base64DecodeSecret(p.storedAESKey);
    if (decoded.ok()) {
      key = std::move(*decoded);
    } else {
      log.Warnf("base64 decode failed: %v", decoded.error());
    }
  }
  // Reached with no stored key, an undecodable one or one that decodes to nothing; a fresh key is
  // made rather than failing the user.
  if (key.empty()) {
    auto fresh = crypto::MakeAESKey();
    if (!fresh.ok()) return fresh.error();
    key = std::move(*fresh);
  }
  auto nt = crypto::MakeNTPassword(user->NTPassword, std::string_view(key.data(), key.size()));
  if (!nt.ok()) return nt.error();
  user->NTPassword = std::move(nt->encryptedNTPassword);
  user->AESKey = std::move(nt->encryptedUserAESKey);
  user->SRPSalt = std::move(sv->salt);
  user->SRPVerifier = std::move(sv->verifier);
  return {};
}

Error GetUserPassword(User* user) {
  PreparedImport p;
  if (Error err = PrepareUserPassword(user, &p)) return err;
  if (!p.hasPassword) return {};
  auto store = sqlite::GetInstance();
  auto salt = store->GetSrpSalt(user->UUID);
  if (!salt.ok()) return Errorf("get user(%s) SRP salt and verifier failed: %v", user->Name, salt.error());
  p.storedSalt = *salt;
  auto key = store->GetUserAESKey(user->UUID);
  if (!key.ok()) return key.error();
  p.storedAESKey = *key;
  return FinishUserPassword(user, p);
}

Error PackedPasswordWork(std::string uuid, std::string name, std::string ntPassword, const PreparedImport& p,
                         std::string* packed) {
  User w;
  w.UUID = std::move(uuid);
  w.Name = std::move(name);
  w.NTPassword = std::move(ntPassword);
  Error err = FinishUserPassword(&w, p);
  if (!err) *packed = PackImportResults(w);
  return err;
}

// Runs on a helper, or on the sync thread inside Wait when there are no helpers. The results are
// written before the lock is taken, so a thread that sees done under mu also sees them.
void ImportStream::RunOne(size_t i) {
  Error err;
  Job& job = jobs[i];
  if (Error thrown = Guarded([&] {
        err = PackedPasswordWork(std::move(job.uuid), std::move(job.name), std::move(job.ntPassword), job.prepared,
                                 &job.packed);
      })) {
    err = thrown;
  }
  job.prepared = PreparedImport();  // the password text is not kept once used
  bool wake = false;
  {
    std::lock_guard lock(mu);
    errors[i] = std::move(err);
    // prefix counts finished jobs without a gap: with 0, 1 and 3 done it is 2, and when job 2 ends
    // it jumps to 4.
    done[i] = 1;
    while (prefix < done.size() && done[prefix]) ++prefix;
    wake = wanted != 0 && prefix >= wanted;
  }
  if (wake) cv.notify_all();
}

void ImportStream::GiveUpTo(size_t to) {
  for (to = std::min(to, jobs.size()); given < to; ++given) {
    if (!jobs[given].ready) pool.Submit([this, i = given] { RunOne(i); });
  }
}

// errors and done get their full size before the first Submit, since RunOne writes into them.
// Ready jobs count as done at once, or prefix would stop at them for good. With 3 jobs to run on 8
// usable cores, 3 helpers are asked for.
void ImportStream::Start() {
  index.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) index.emplace(jobs[i].user, i);
  errors.resize(jobs.size());
  done.resize(jobs.size());
  size_t toRun = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    done[i] = jobs[i].ready ? 1 : 0;
    toRun += jobs[i].ready ? 0 : 1;
  }
  while (prefix < done.size() && done[prefix]) ++prefix;
  pool.Start(std::min<size_t>(UsableCpus(), toRun));  // fewer helpers; with none, Wait does the work
  GiveUpTo(runAhead);
}

void ImportStream::Add(const User& u, PreparedImport prepared) {
  Job job;
  job.user = &u;
  job.uuid = u.UUID;
  job.name = u.Name;
  job.ntPassword = u.NTPassword;
  job.prepared = std::move(prepared);
  jobs.push_back(std::move(job));
}

void ImportStream::AddReady(const User& u, std::string packed) {
  Job job;
  job.user = &u;
  job.packed = std::move(packed);
  job.ready = true;
  jobs.push_back(std::move(job));
}

// Takes no lock: the caller must already have seen job i done. A second call finds an empty string
// and reports the results lost.
Error ImportStream::TakeResults(size_t i, User* u) {
  Job& job = jobs[i];
  const bool whole = UnpackImportResults(job.packed, u);
  job.packed = std::string();
  return whole ? Error() : Error("the results of its password work were lost");
}

// The pool holds the jobs up to runAhead past `reached` as it was when they
// were last given, so giving more every quarter of that keeps every job up
// to i + 3/4 runAhead given.
void ImportStream::Reach(size_t i) {
  // With runAhead 200, Start gives jobs 0 to 199; Reach(49) does nothing, and Reach(50) gives
  // those up to 249.
  if (i >= lastNudge + runAhead / 4) {
    lastNudge = i;
    GiveUpTo(i + runAhead);
  }
}

bool ImportStream::DoneUpTo(size_t i) {
  std::lock_guard lock(mu);
  return prefix > i;
}

Error ImportStream::ErrorOf(size_t i) {
  std::lock_guard lock(mu);
  return errors[i];
}

Error ImportStream::Wait(size_t i) {
  Reach(i);
  // Without helpers the sync thread works off the queue itself until job i is done, so the wait
  // below is skipped.
  if (pool.helpers() == 0) {
    while (!DoneUpTo(i) && pool.RunOne()) {
    }
  }
  std::unique_lock lock(mu);
  if (prefix <= i) {
    // Caught up at job 10 of 1000, it sleeps until jobs 0 to 109 are done. The cap at done.size()
    // keeps the last jobs from waiting for ones that do not exist.
    wanted = std::min(done.size(), i + kWaitAhead);
    cv.wait(lock, [&] { return prefix >= wanted; });
    wanted = 0;
  }
  return errors[i];
}

// Cuts the users into runs in map order: 130 users make runs of 64, 64 and 2. Only a run's highest
// job is kept for waiting, because the stream counts done jobs as a prefix.
RecordsAhead::RecordsAhead(Users& users, ImportStream* stream, const std::string& domain)
    : users_(users), stream_(stream), domain_(domain) {
  runs_.reserve((users.size() + kRunUsers - 1) / kRunUsers);
  for (auto it = users.begin(); it != users.end(); ++it) {
    if (runs_.empty() || runs_.back().users.size() == kRunUsers) runs_.emplace_back();
    Run& r = runs_.back();
    size_t job = kNoJob;
    if (stream_) {
      if (auto w = stream_->index.find(&it->second); w != stream_->index.end()) job = w->second;
    }
    r.users.push_back(it);
    r.jobs.push_back(job);
    if (job != kNoJob) r.lastJob = r.lastJob == kNoJob ? job : std::max(r.lastJob, job);
  }
  for (Run& r : runs_) r.stopAt = r.users.size();
}

bool RecordsAhead::Start(size_t helpers) {
  // If 3 helpers start, the window is 7 runs: the current one and two ahead for each helper.
  window_ = 2 * pool_.Start(helpers) + 1;
  return pool_.helpers() > 0;
}

// Gives the current run if needed, tops up the window, then waits for that run. Once done is seen
// under mu_, its helper no longer touches it, so the rest needs no lock.
RecordsAhead::Got RecordsAhead::Next(LMInfo* job, std::string* name, Error* failure,
                                     std::chrono::nanoseconds* waited) {
  if (current_ == runs_.size()) return Got::kEnd;
  Run& r = runs_[current_];
  if (!r.given) {
    const auto start = std::chrono::steady_clock::now();
    Give(current_, true);
    *waited += std::chrono::steady_clock::now() - start;
  }
  GiveAhead();
  {
    std::unique_lock lock(mu_);
    made_.wait(lock, [&] { return r.done; });
  }
  if (pos_ == r.stopAt) {
    if (r.thrown) std::rethrow_exception(r.thrown);
    *name = r.users[pos_]->second.Name;
    *failure = r.failure;
    // The users handed out leave the records, as they would have one by one.
    for (size_t k = 0; k < pos_; ++k) users_.erase(r.users[k]);
    // The failing user becomes the run's first with stopAt 0, so a further call reports the same
    // failure again.
    r.users.erase(r.users.begin(), r.users.begin() + static_cast<std::ptrdiff_t>(pos_));
    r.jobs.erase(r.jobs.begin(), r.jobs.begin() + static_cast<std::ptrdiff_t>(pos_));
    r.stopAt -= pos_;
    pos_ = 0;
    return Got::kFailed;
  }
  *job = std::move(r.made[pos_++]);
  if (pos_ == r.users.size()) {
    // Erasing while helpers work on later runs is possible because map iterators to other users
    // stay valid and helpers never walk the map.
    for (auto it : r.users) users_.erase(it);
    r = Run();  // its records are out: freed
    pos_ = 0;
    // GiveAhead only asks DoneUpTo, which gives no jobs; without this Reach the stream could run
    // dry while no run needs a Wait.
    if (++current_ < runs_.size() && stream_ && runs_[current_].lastJob != kNoJob) {
      stream_->Reach(runs_[current_].lastJob);
    }
  }
  return Got::kRecord;
}

bool RecordsAhead::Give(size_t i, bool wait) {
  Run& r = runs_[i];
  if (r.lastJob != kNoJob) {
    if (wait) {
      (void)stream_->Wait(r.lastJob);  // every job up to it is done after
    } else if (!stream_->DoneUpTo(r.lastJob)) {
      return false;
    }
    // The first failing user in order decides where the run stops, set before Submit so the helper
    // makes only the users ahead of it.
    for (size_t k = 0; k < r.users.size(); ++k) {
      if (r.jobs[k] == kNoJob) continue;
      if (Error err = stream_->ErrorOf(r.jobs[k])) {
        r.stopAt = k;
        r.failure = std::move(err);
        break;
      }
    }
  }
  r.given = true;
  pool_.Submit([this, i] { MakeRun(i); });
  return true;
}

void RecordsAhead::GiveAhead() {
  while (given_ < runs_.size() && given_ < current_ + window_) {
    if (!runs_[given_].given && !Give(given_, false)) return;
    ++given_;
  }
}

void RecordsAhead::MakeRun(size_t i) {
  Make(runs_[i]);
  {
    std::lock_guard lock(mu_);
    runs_[i].done = true;
  }
  made_.notify_all();
}

void RecordsAhead::Make(Run& r) {
  // Declared outside the try so that the handler knows which user threw; the records before it are
  // still handed out.
  size_t k = 0;
  try {
    r.made.resize(r.stopAt);
    for (; k < r.stopAt; ++k) {
      User& u = r.users[k]->second;
      if (r.jobs[k] != kNoJob) {
        if (Error err = stream_->TakeResults(r.jobs[k], &u)) {
          r.stopAt = k;
          r.failure = std::move(err);
          return;
        }
      }
      r.made[k] = LMInfo{"user", UserPayload(std::move(u))};
      if (r.made[k].Info.Mail.empty()) r.made[k].Info.Mail = r.made[k].Info.Username + "@" + domain_;
    }
  } catch (...) {
    r.stopAt = k;
    r.thrown = std::current_exception();
  }
}

bool Warmup::Offer(Job job) {
  if (stopping_ || jobs_.size() >= limit_) return false;
  Job* taken = &jobs_.emplace_back(std::move(job));  // a deque's elements stay where they are as it grows
  // Helpers grow with the jobs: with helpers_ at 4, the first four offers each start one and later
  // ones none; a failed start ends the attempts.
  if (!pool_.startFailed() && pool_.helpers() < helpers_ && pool_.helpers() < jobs_.size()) {
    pool_.Start(1);  // fewer helpers; with none, the stream does it all
  }
  // A job that throws ends alone; its user is left to the stream.
  pool_.Submit([taken] {
    // No stored salt or key is set, so fresh ones are made. The inputs are copied, not moved,
    // because Take compares them later.
    PreparedImport p;
    p.hasPassword = true;
    p.srpPassword = taken->srpPassword;
    taken->done = !PackedPasswordWork(taken->uuid, taken->name, taken->ntPassword, p, &taken->packed);
  });
  return true;
}

// Joining is what lets Take read the jobs without a lock; stopping_ also keeps jobs_ from growing,
// so the views in byUuid_ stay valid.
void Warmup::Stop() {
  stopping_ = true;
  pool_.Join();
}

std::string Warmup::Take(const std::string& uuid, const std::string& name, const std::string& ntPassword,
                         const std::string& srpPassword) {
  if (byUuid_.empty()) {
    byUuid_.reserve(jobs_.size());
    for (size_t i = 0; i < jobs_.size(); ++i) byUuid_[jobs_[i].uuid] = i;  // a uuid read twice: its last
  }
  auto it = byUuid_.find(uuid);
  if (it == byUuid_.end()) return {};
  Job& job = jobs_[it->second];
  if (!job.done || job.name != name || job.ntPassword != ntPassword || job.srpPassword != srpPassword) return {};
  job.done = false;  // taken once
  return std::move(job.packed);
}

}  // namespace orvxia::sync
