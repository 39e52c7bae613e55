#include <errno.h>
#include <string.h>
#include <sys/acl.h>

#include <string>

#include <tavo/TavoLog.h>
#include "base/Group.h"

// Apart from the rest: libzfs's headers, which the upper layers see, carry
// a sys/acl.h of their own.

namespace tavo {

Status grantGroup(const std::string& path, gid_t gid, bool write, bool search) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  int err = acl ? 0 : errno;
  if (acl) {
    // An entry of an earlier start is replaced, never doubled.
    acl_entry_t e;
    for (bool again = true; again;) {
      again = false;
      for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(e, &tag) != 0 || tag != ACL_GROUP) continue;
        gid_t* q = static_cast<gid_t*>(acl_get_qualifier(e));
        again = q && *q == gid;
        acl_free(q);
        // Deleting leaves the walk's position undefined: start over.
        if (again) {
          acl_delete_entry(acl, e);
          break;
        }
      }
    }
    acl_permset_t perms;
    if (acl_create_entry(&acl, &e) != 0 || acl_set_tag_type(e, ACL_GROUP) != 0 || acl_set_qualifier(e, &gid) != 0 ||
        acl_get_permset(e, &perms) != 0 || acl_clear_perms(perms) != 0 || acl_add_perm(perms, ACL_READ) != 0 ||
        (write && acl_add_perm(perms, ACL_WRITE) != 0) || (search && acl_add_perm(perms, ACL_EXECUTE) != 0) ||
        acl_calc_mask(&acl) != 0 || acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) != 0)
      err = errno ? errno : EINVAL;
    acl_free(acl);
  }
  if (err == 0) return Status::OK();
  Status s = Status::fromErrno(err, "cannot let group " + std::to_string(gid) + " reach " + path);
  TAVO_LOG_FAILURE(0, "shared runtime root: %s", s.message());
  return s;
}

}  // namespace tavo
