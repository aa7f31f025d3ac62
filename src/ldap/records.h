// Directory records and the attribute map that fills them.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace orvxia::ldap {

// Record field -> LDAP attribute name (or search filter part). An empty
// name means nothing in the directory feeds that field.
struct DirAttributes {
  std::string Address = "postalAddress";
  std::string Birthday = "apple-birthday";
  std::string DepartmentNumber = "departmentNumber";
  std::string Description = "description";
  std::string DisplayName = "cn";
  std::string EmployeeNumber = "employeeNumber";
  std::string EmployeeType = "employeeType";
  std::string EntryCSN = "entryCSN";
  std::string EntryDN = "entryDN";
  std::string FAX;
  std::string FirstName;
  std::string FullName;
  std::string GIDNumber = "gidNumber";
  std::string GroupName = "cn";
  std::string GroupObjectClass = "posixGroup";
  std::string GroupObjectFilter;
  std::string HomePhone = "homePhone";
  std::string LastName;
  std::string Mail = "mail";
  std::string MailExtend;
  std::string Member = "member";
  std::string MemberOf = "memberOf";
  std::string Mobile = "mobile";
  std::string Name = "uid";
  std::string NTPassword = "sambaNTPassword";
  std::string Office;
  std::string Password = "userPassword";
  std::string SN = "sn";
  std::string TelephoneNumber = "telephoneNumber";
  std::string Title = "title";
  std::string UIDNumber = "uidNumber";
  std::string UserDescription = "gecos";
  std::string UUID = "entryUUID";
  std::string User = "dn";
  std::string UserObjectClass = "posixAccount";
  std::string UserObjectFilter;
  std::string Status = "shadowExpire";
};

// The default attribute map.
inline DirAttributes DefaultDirAttributes() { return DirAttributes{}; }

struct User {
  std::string Address;
  std::string Birthday;
  std::string DepartmentNumber;
  std::string DisplayName;
  std::string EmployeeNumber;
  std::string EmployeeType;
  std::string EntryCSN;
  std::string EntryDN;
  std::string FAX;
  std::string FirstName;
  std::string FullName;
  std::string GIDNumber;
  std::string HomePhone;
  std::string LastName;
  std::string Mail;
  std::vector<std::string> MemberOf;
  std::string Mobile;
  std::string Name;
  std::string NTPassword;
  std::string Office;
  std::string Password;
  std::string SN;
  std::string Status;
  std::string TelephoneNumber;
  std::string Title;
  std::string UIDNumber;
  std::string UserDescription;
  std::string UUID;
  std::string SRPSalt;
  std::string SRPVerifier;
  std::string HashType;
  std::string HashMeta;
  std::string AESKey;
};

struct Group {
  std::string Description;
  std::string EntryDN;
  std::string GIDNumber;
  std::vector<std::string> Member;
  std::vector<std::string> MemberOf;
  std::string GroupName;
  std::string UUID;
  std::string EntryCSN;
};

// One organizational unit of a snapshot. The records are in deques: a
// directory of tens of thousands of users grows them without copying, and a
// cycle takes them out one by one, freeing each as it goes.
struct Data {
  std::deque<Group> Groups;
  std::string OrgUnit;
  std::vector<std::string> Children;
  std::deque<User> Users;
};

}  // namespace orvxia::ldap

namespace orvxia::ldap {

// The request set of one sync cycle, keyed by UUID.
struct Datas {
  std::map<std::string, User> Users;
  std::map<std::string, Group> Groups;
};

}  // namespace orvxia::ldap
