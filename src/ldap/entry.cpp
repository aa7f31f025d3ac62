/*
 * Turns a search entry into a User or Group record, looking up for each field the attribute name
 * the map gives it. A missing attribute or an empty mapped name yields "" or an empty list, so the
 * mapping itself reports no error.
 */
#include "ldap/entry.h"

namespace orvxia::ldap {
namespace {

// Keeps what stands before the first 'Z': "123Z#4#5" gives "123". A value without a 'Z' is
// returned whole.
std::string CutCSN(const Entry& e, const std::string& name) {
  std::string v = e.First(name);
  const size_t z = v.find('Z');
  if (z != std::string::npos) v.resize(z);
  return v;
}

std::vector<std::string> All(const Entry& e, const std::string& name) {
  const Attribute* a = e.Find(name);
  return a ? a->values : std::vector<std::string>{};
}

}  // namespace

// Run it once per record: a second pass would find "false", which is not "1", and turn it into
// "true".
void fillUserEnabled(User* user) {
  if (user->Status.empty()) return;
  user->Status = user->Status == "1" ? "false" : "true";
}

User getUser(const DirAttributes& m, const Entry& e) {
  User u;
  u.Address = e.First(m.Address);
  u.Birthday = e.First(m.Birthday);
  u.DepartmentNumber = e.First(m.DepartmentNumber);
  u.DisplayName = e.First(m.DisplayName);
  u.EmployeeNumber = e.First(m.EmployeeNumber);
  u.EmployeeType = e.First(m.EmployeeType);
  u.EntryCSN = CutCSN(e, m.EntryCSN);
  u.EntryDN = e.First(m.EntryDN);
  u.FAX = e.First(m.FAX);
  u.FirstName = e.First(m.FirstName);
  u.FullName = e.First(m.FullName);
  u.GIDNumber = e.First(m.GIDNumber);
  u.HomePhone = e.First(m.HomePhone);
  u.LastName = e.First(m.LastName);
  u.Mail = e.First(m.Mail);
  u.MemberOf = All(e, m.MemberOf);
  u.Mobile = e.First(m.Mobile);
  u.Name = e.First(m.Name);
  u.NTPassword = e.First(m.NTPassword);
  u.Office = e.First(m.Office);
  u.Password = e.First(m.Password);
  u.SN = e.First(m.SN);
  u.Status = e.First(m.Status);
  u.TelephoneNumber = e.First(m.TelephoneNumber);
  u.Title = e.First(m.Title);
  u.UIDNumber = e.First(m.UIDNumber);
  u.UserDescription = e.First(m.UserDescription);
  u.UUID = e.First(m.UUID);
  // Works on the raw value, so it has to follow the assignment of Status above.
  fillUserEnabled(&u);
  return u;
}

Group getGroup(const DirAttributes& m, const Entry& e) {
  Group g;
  g.Description = e.First(m.Description);
  g.EntryDN = e.First(m.EntryDN);
  g.GIDNumber = e.First(m.GIDNumber);
  g.Member = All(e, m.Member);
  g.MemberOf = All(e, m.MemberOf);
  g.GroupName = e.First(m.GroupName);
  g.UUID = e.First(m.UUID);
  g.EntryCSN = CutCSN(e, m.EntryCSN);
  return g;
}

}  // namespace orvxia::ldap
