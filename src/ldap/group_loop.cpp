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
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "ldap/ldap.h"
#include "ldap/log.h"

namespace orvxia::ldap {
namespace {

// The walk runs on views of the groups' own strings (the groups outlive it)
// and keeps only the edges between groups: an edge to a user or to an entry
// outside the cycle takes no part in a loop.
using Graph = std::map<std::string_view, std::vector<std::string_view>>;
const std::vector<std::string_view> kNoEdges;

const std::vector<std::string_view>& Edges(const Graph& g, std::string_view v) {
  auto it = g.find(v);
  return it == g.end() ? kNoEdges : it->second;
}

// First pass: appends v and every group that contains it, directly or not,
// to `stack` in the order their visits finish.
void dfs1(std::string_view v, std::set<std::string_view>* visited, std::vector<std::string_view>* stack,
          const Graph& containedBy) {
  if (v.empty()) return;
  struct Frame {
    std::string_view v;
    size_t next;
  };
  visited->insert(v);
  std::vector<Frame> frames{{v, 0}};
  while (!frames.empty()) {
    Frame& f = frames.back();
    const auto& edges = Edges(containedBy, f.v);
    if (f.next < edges.size()) {
      const std::string_view w = edges[f.next++];
      if (!w.empty() && !visited->count(w)) {
        visited->insert(w);
        frames.push_back({w, 0});
      }
      continue;
    }
    stack->push_back(f.v);
    frames.pop_back();
  }
}

// Second pass: fills one component with the groups reachable through
// Member, in visiting order.
void dfs2(std::string_view v, std::set<std::string_view>* visited, const Graph& member,
          std::vector<std::string>* loop) {
  struct Frame {
    std::string_view v;
    size_t next;
  };
  visited->insert(v);
  loop->emplace_back(v);
  std::vector<Frame> frames{{v, 0}};
  while (!frames.empty()) {
    Frame& f = frames.back();
    const auto& edges = Edges(member, f.v);
    if (f.next < edges.size()) {
      const std::string_view w = edges[f.next++];
      if (!w.empty() && member.count(w) && !visited->count(w)) {
        visited->insert(w);
        loop->emplace_back(w);
        frames.push_back({w, 0});
      }
      continue;
    }
    frames.pop_back();
  }
}

// The member graph of `groups` (DN -> the member DNs that are groups of
// the cycle); the last group of a DN wins.
Graph MemberGraph(const std::vector<const Group*>& groups) {
  Graph member;
  for (const Group* g : groups) member[g->EntryDN];  // every group is a vertex
  for (const Group* g : groups) {
    auto& edges = member[g->EntryDN];
    edges.clear();
    for (const std::string& m : g->Member) {
      if (member.count(m)) edges.push_back(m);
    }
  }
  return member;
}

// The containing groups of every group of the cycle, from the member lists
// alone (a group without a DN takes no part).
Graph ContainedBy(const Graph& member) {
  Graph up;
  for (const auto& [group, members] : member) {
    if (group.empty()) continue;
    for (const std::string_view m : members) {
      if (!m.empty()) up[m].push_back(group);
    }
  }
  return up;
}

// The components of more than one group, in the order found.
std::vector<std::vector<std::string>> groupLoops(const Graph& member) {
  const Graph containedBy = ContainedBy(member);
  std::set<std::string_view> visited;
  std::vector<std::string_view> stack;
  for (const auto& [v, unused] : member) {
    if (!visited.count(v)) dfs1(v, &visited, &stack, containedBy);
  }
  std::set<std::string_view> visited2;
  std::vector<std::vector<std::string>> loops;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (visited2.count(*it)) continue;
    std::vector<std::string> loop;
    dfs2(*it, &visited2, member, &loop);
    if (loop.size() > 1) loops.push_back(std::move(loop));
  }
  return loops;
}

// The directory's own lists of every group by DN, for the log.
std::string MapText(const Datas& datas, std::vector<std::string> Group::*list) {
  std::map<std::string_view, const std::vector<std::string>*> byDn;
  for (const auto& [uuid, g] : datas.Groups) byDn[g.EntryDN] = &(g.*list);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : byDn) {
    if (!first) out += ' ';
    first = false;
    out += std::string(k) + ":" + ToText(*v);
  }
  return out + "]";
}

}  // namespace

bool Ldap::DetectGroupLoop(const Datas& requestDatas) const {
  return ReportGroupLoops(requestDatas, FindGroupLoops(requestDatas));
}

bool Ldap::ReportGroupLoops(const Datas& requestDatas, const std::vector<std::vector<std::string>>& loops) const {
  for (const auto& loop : loops) log.Infof("found group loop: %v", loop);
  // The memberOf values only go into the log.
  if (!loops.empty()) {
    log.Infof("member = %v, memberOf = %v", MapText(requestDatas, &Group::Member),
              MapText(requestDatas, &Group::MemberOf));
  }
  return !loops.empty();
}

std::vector<std::vector<std::string>> FindGroupLoops(const std::vector<const Group*>& groups) {
  return groupLoops(MemberGraph(groups));
}

std::vector<std::vector<std::string>> FindGroupLoops(const Datas& requestDatas) {
  std::vector<const Group*> groups;
  groups.reserve(requestDatas.Groups.size());
  for (const auto& [uuid, g] : requestDatas.Groups) groups.push_back(&g);
  return FindGroupLoops(groups);
}

}  // namespace orvxia::ldap
