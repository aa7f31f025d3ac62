// Directory records and the attribute map that fills them.
#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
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

// The records of one organizational unit, each read straight into the node
// it will have in a cycle's request set (Datas, keyed by UUID): a cycle moves
// the node there whole (TakeFront), with no copy and no allocation, so the
// snapshot and the request set never both hold a record. The nodes are in a
// deque: a directory of tens of thousands of users grows it without copying.
template <typename T>
class Records {
 public:
  using Node = typename std::map<std::string, T>::node_type;

  template <typename It, typename V>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;
    Iter() = default;
    explicit Iter(It it) : it_(it) {}
    V& operator*() const { return it_->mapped(); }
    V* operator->() const { return &it_->mapped(); }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    Iter operator++(int) { return Iter(it_++); }
    bool operator==(const Iter& o) const { return it_ == o.it_; }
    bool operator!=(const Iter& o) const { return it_ != o.it_; }

   private:
    It it_{};
  };
  using iterator = Iter<typename std::deque<Node>::iterator, T>;
  using const_iterator = Iter<typename std::deque<Node>::const_iterator, const T>;

  Records() = default;
  Records(Records&&) = default;
  Records& operator=(Records&&) = default;
  Records(const Records&) = delete;  // a node has one owner
  Records& operator=(const Records&) = delete;

  // A new record at the back, default-made or moved in.
  T& emplace_back() {
    std::map<std::string, T> one;
    one.try_emplace(std::string());
    nodes_.push_back(one.extract(one.begin()));
    return nodes_.back().mapped();
  }
  void push_back(T&& record) { emplace_back() = std::move(record); }

  // The front record's node, out of the list; its key is still empty.
  Node TakeFront() {
    Node n = std::move(nodes_.front());
    nodes_.pop_front();
    return n;
  }

  T& front() { return nodes_.front().mapped(); }
  T& back() { return nodes_.back().mapped(); }
  const T& operator[](size_t i) const { return nodes_[i].mapped(); }
  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  iterator begin() { return iterator(nodes_.begin()); }
  iterator end() { return iterator(nodes_.end()); }
  const_iterator begin() const { return const_iterator(nodes_.begin()); }
  const_iterator end() const { return const_iterator(nodes_.end()); }

 private:
  std::deque<Node> nodes_;
};

// One organizational unit of a snapshot. A cycle takes the records out one
// by one, freeing or moving each as it goes.
struct Data {
  Records<Group> Groups;
  std::string OrgUnit;
  std::vector<std::string> Children;
  Records<User> Users;
};

}  // namespace orvxia::ldap

namespace orvxia::ldap {

// The request set of one sync cycle, keyed by UUID.
struct Datas {
  std::map<std::string, User> Users;
  std::map<std::string, Group> Groups;
};

}  // namespace orvxia::ldap
