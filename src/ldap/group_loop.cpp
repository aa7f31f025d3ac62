// Group loop detection: strongly connected components of the group graph
// (two depth-first passes), walked with explicit stacks so that a long
// chain of nested groups cannot exhaust the thread's stack.
//
// Both passes follow the member lists: the first one backwards (the groups
// that contain a group), the second forwards. The memberOf values are not
// used for the walk: a directory may keep none, or keep them out of step
// with the member lists, and the two passes are only right on a graph and
// its exact reverse.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "ldap/ldap.h"
#include "ldap/log.h"

namespace orvxia::ldap {
namespace {

using Graph = std::map<std::string, std::vector<std::string>>;
const std::vector<std::string> kNoEdges;

const std::vector<std::string>& Edges(const Graph& g, const std::string& v) {
  auto it = g.find(v);
  return it == g.end() ? kNoEdges : it->second;
}

// First pass: appends v and every group that contains it, directly or not,
// to `stack` in the order their visits finish.
void dfs1(const std::string& v, std::set<std::string>* visited, std::vector<std::string>* stack,
          const Graph& containedBy) {
  if (v.empty()) return;
  struct Frame {
    const std::string* v;
    size_t next;
  };
  visited->insert(v);
  std::vector<Frame> frames{{&v, 0}};
  while (!frames.empty()) {
    Frame& f = frames.back();
    const auto& edges = Edges(containedBy, *f.v);
    if (f.next < edges.size()) {
      const std::string& w = edges[f.next++];
      if (!w.empty() && !visited->count(w)) {
        visited->insert(w);
        frames.push_back({&w, 0});
      }
      continue;
    }
    stack->push_back(*f.v);
    frames.pop_back();
  }
}

// Second pass: fills one component with the groups reachable through
// Member, in visiting order.
void dfs2(const std::string& v, std::set<std::string>* visited, const Graph& member,
          std::vector<std::string>* loop) {
  struct Frame {
    const std::string* v;
    size_t next;
  };
  visited->insert(v);
  loop->push_back(v);
  std::vector<Frame> frames{{&v, 0}};
  while (!frames.empty()) {
    Frame& f = frames.back();
    const auto& edges = Edges(member, *f.v);
    if (f.next < edges.size()) {
      const std::string& w = edges[f.next++];
      if (!w.empty() && member.count(w) && !visited->count(w)) {
        visited->insert(w);
        loop->push_back(w);
        frames.push_back({&w, 0});
      }
      continue;
    }
    frames.pop_back();
  }
}

std::string MapText(const Graph& g) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : g) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + ToText(v);
  }
  return out + "]";
}

// The components of more than one group, in the order found. `containedBy`
// is the exact reverse of `member` among the groups.
std::vector<std::vector<std::string>> groupLoops(const Graph& member, const Graph& containedBy) {
  std::set<std::string> visited;
  std::vector<std::string> stack;
  for (const auto& [v, unused] : member) {
    if (!visited.count(v)) dfs1(v, &visited, &stack, containedBy);
  }
  std::set<std::string> visited2;
  std::vector<std::vector<std::string>> loops;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (visited2.count(*it)) continue;
    std::vector<std::string> loop;
    dfs2(*it, &visited2, member, &loop);
    if (loop.size() > 1) loops.push_back(std::move(loop));
  }
  return loops;
}

// `memberOf` (the directory's own values) only goes into the log.
bool detectGroupLoop(const Graph& member, const Graph& containedBy, const Graph& memberOf) {
  const auto loops = groupLoops(member, containedBy);
  for (const auto& loop : loops) log.Infof("found group loop: %v", loop);
  if (!loops.empty()) log.Infof("member = %v, memberOf = %v", MapText(member), MapText(memberOf));
  return !loops.empty();
}

// The containing groups of every group of the cycle, from the member lists
// alone (a group without a DN takes no part).
Graph ContainedBy(const Graph& member) {
  Graph up;
  for (const auto& [group, members] : member) {
    if (group.empty()) continue;
    for (const std::string& m : members) {
      if (!m.empty() && member.count(m)) up[m].push_back(group);
    }
  }
  return up;
}

}  // namespace

bool Ldap::DetectGroupLoop(const Datas& requestDatas) const {
  Graph member, memberOf;
  for (const auto& [uuid, g] : requestDatas.Groups) {
    member[g.EntryDN] = g.Member;
    memberOf[g.EntryDN] = g.MemberOf;
  }
  return detectGroupLoop(member, ContainedBy(member), memberOf);
}

std::vector<std::vector<std::string>> FindGroupLoops(const std::vector<const Group*>& groups) {
  Graph member;
  for (const Group* g : groups) member[g->EntryDN] = g->Member;
  return groupLoops(member, ContainedBy(member));
}

}  // namespace orvxia::ldap
