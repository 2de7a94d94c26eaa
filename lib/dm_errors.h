// Error codes of the data-mover client (named by file_error_string). The
// MI client shares two of them.
#pragma once

enum {
  DM_ERR_NOMEM = -801,
  DM_ERR_AIO = -802,
  DM_ERR_NOPAGE = -803,
  DM_ERR_NOMSG = -804,
  DM_ERR_UNKNOWN = -805,
  DM_ERR_NOFILES = -806,
  DM_ERR_BADFILE = -807,
  DM_ERR_BADMSG = -808,
  DM_ERR_PAGESZ = -809,
  DM_ERR_NOSESS = -810,
  DM_ERR_PERM = -811,
  DM_ERR_NOSPC = -812,
  DM_ERR_INVALID_LEN = -813,
  DM_ERR_INVALID_ARGS = -814,
};
