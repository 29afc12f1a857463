"""Where a recording lives on disk: the target checked, a temporary file
made exclusively beside it, and the finished file put in place without
replacing anything it must not.

Only a regular file (or nothing) is ever replaced, and only when asked. The
temporary file is created with O_EXCL and O_NOFOLLOW under a random name, so
a planted link or file is never written through; HDF5 opens it through the
descriptor (/proc/self/fd), not by its name. Without `overwrite` the file is
placed with link() (or renameat2 RENAME_NOREPLACE), which fails when the
name was taken meanwhile, instead of a rename that would replace it.
"""

from __future__ import annotations

import contextlib
import errno
import importlib
import os
import stat

_KINDS = {stat.S_IFLNK: "symbolic link", stat.S_IFIFO: "FIFO", stat.S_IFCHR: "character device",
          stat.S_IFBLK: "block device", stat.S_IFSOCK: "socket", stat.S_IFDIR: "folder"}


def _kind(st):
    return _KINDS.get(stat.S_IFMT(st.st_mode), "special file")


def check_target(path, overwrite):
    """Refuses a target that may not be written: one that exists without
    `overwrite`, or one that is not a regular file. Returns its folder."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise OSError(e.errno, f"cannot write {path}: {e.strerror}") from None
    if st is not None:
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, f"{path} is a folder")
        if not stat.S_ISREG(st.st_mode):
            raise FileExistsError(errno.EEXIST, f"{path} is a {_kind(st)}: only a regular file is replaced")
        if not overwrite:
            raise FileExistsError(errno.EEXIST, f"{path} exists (overwrite it with overwrite=True or --overwrite)")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, f"cannot write {path}: no folder {folder}")
    return folder


class TempFile:
    """A new file, exclusively ours, in `folder`; open until placed or removed."""

    def __init__(self, folder, base):
        flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
        for _ in range(100):
            path = os.path.join(folder, f".{base}.{os.urandom(6).hex()}.partial")
            try:
                self.fd = os.open(path, flags, 0o666)
            except FileExistsError:
                continue
            except OSError as e:
                raise OSError(e.errno, f"cannot write in {folder}: {e.strerror}") from None
            self.path = path
            self.pid = os.getpid()
            st = os.fstat(self.fd)
            self.ident = (st.st_dev, st.st_ino)
            return
        raise FileExistsError(errno.EEXIST, f"cannot make a temporary file in {folder}")

    @property
    def name_for_hdf5(self):
        """A name that opens this very file: through its descriptor where the
        system has /proc, else its path."""
        proc = f"/proc/self/fd/{self.fd}"
        return proc if os.path.exists(proc) else self.path

    def ours(self, path):
        """Whether `path` names this file (nobody put another in its place)."""
        try:
            st = os.lstat(path)
        except OSError:
            return False
        return stat.S_ISREG(st.st_mode) and (st.st_dev, st.st_ino) == self.ident

    def place(self, path, overwrite):
        """Put the file at `path`. Without `overwrite`, an existing name is
        never replaced (FileExistsError); with it, only a regular file is."""
        _sync(self.fd)  # on disk before it has the name: a crash never leaves the name on less
        if overwrite:
            check_target(path, True)
            if self.ours(self.path):
                os.replace(self.path, path)
            else:
                if os.path.lexists(path):
                    os.unlink(path)  # a regular file, checked above
                self._copy_to(path)
        else:
            self._link(path)
            self._unlink_name()
        self._close()
        _sync_folder(path)

    def keep(self, path):
        """Place the file under a free name beside `path` (name.1.ext,
        name.2.ext, ...); returns that name."""
        _sync(self.fd)
        root, ext = os.path.splitext(path)
        for k in range(1, 1000):
            other = f"{root}.{k}{ext}"
            try:
                self._link(other)
            except FileExistsError:
                continue
            self._unlink_name()
            self._close()
            _sync_folder(other)
            return other
        raise FileExistsError(errno.EEXIST, f"no free name beside {path}")

    def remove(self):
        """Remove the file, in the process that made it only."""
        if os.getpid() != self.pid:
            return
        self._unlink_name()
        self._close()

    def _link(self, path):
        proc = f"/proc/self/fd/{self.fd}"
        if os.path.exists(proc):
            try:
                os.link(proc, path, follow_symlinks=True)  # linkat(AT_SYMLINK_FOLLOW): this very file
                return
            except FileExistsError:
                raise FileExistsError(errno.EEXIST, f"{path} exists: it appeared during the recording") from None
            except OSError as e:
                if e.errno not in (errno.EPERM, errno.EXDEV, errno.ENOTSUP, errno.EOPNOTSUPP, errno.ENOENT,
                                   errno.EACCES, errno.EMLINK):
                    raise
        if not self.ours(self.path):
            self._copy_to(path)  # someone moved our name: the descriptor still holds the file
            return
        if _rename_noreplace(self.path, path):
            self.path = path  # moved: nothing left to unlink
            return
        try:
            os.link(self.path, path, follow_symlinks=False)
        except FileExistsError:
            raise FileExistsError(errno.EEXIST, f"{path} exists: it appeared during the recording") from None

    def _copy_to(self, path):
        """Copy the file into a new file at `path`, made exclusively."""
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
        try:
            out = os.open(path, flags, 0o666)
        except FileExistsError:
            raise FileExistsError(errno.EEXIST, f"{path} exists: it appeared during the recording") from None
        try:
            copy_bytes(self.fd, out)
            os.fsync(out)
        except BaseException:
            os.close(out)
            os.unlink(path)
            raise
        os.close(out)
        self.path = None  # our name is not ours any more: nothing to unlink

    def _unlink_name(self):
        if self.path and self.ours(self.path) and os.path.basename(self.path).endswith(".partial"):
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass

    def _close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


@contextlib.contextmanager
def _replacing(path, real, st):
    """A new file beside `real` (the file `path` names, whose stat is `st`,
    None if there is none) that takes its place, with its mode, once the
    block ends without an exception; removed otherwise. A file that is not
    writable is refused, as opening it to write would be."""
    if st is not None and not os.access(real, os.W_OK):
        raise PermissionError(errno.EACCES, f"{path} is not writable")
    tmp = TempFile(os.path.dirname(real), os.path.basename(real))
    try:
        yield tmp
        if st is not None:
            os.fchmod(tmp.fd, stat.S_IMODE(st.st_mode))
        tmp.place(real, True)
    except BaseException:
        tmp.remove()
        raise


@contextlib.contextmanager
def amended(path):
    """The HDF5 file `path` to add to: the block writes into a copy of it
    beside it, which takes its place once the block has ended without an
    exception. Until then the file is as it was, whatever happens (an
    exception, an interrupt, the process killed: a killed one may leave the
    .partial copy). A link to the file still names it after; a file changed
    by another program meanwhile is left as it is (OSError)."""
    h5py = importlib.import_module("h5py")
    real = os.path.realpath(path)
    with open(real, "rb") as src:
        was = os.fstat(src.fileno())
        with _replacing(path, real, was) as tmp:
            copy_bytes(src.fileno(), tmp.fd)
            with h5py.File(tmp.name_for_hdf5, "r+") as f:
                yield f
            now = os.stat(real)
            if (now.st_dev, now.st_ino, now.st_size, now.st_mtime_ns) != (was.st_dev, was.st_ino, was.st_size,
                                                                           was.st_mtime_ns):
                raise OSError(errno.EBUSY, f"{path} changed while it was being added to; it is left as it is")


def write_whole(path, data):
    """Write `data` (bytes) to `path` whole or not at all: a regular file or
    a new one is replaced by a complete one (its mode kept), never left half
    written; anything else (a pipe, /dev/stdout) is written as it is."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        with open(path, "wb") as f:
            f.write(data)
        return
    with _replacing(path, os.path.realpath(path), st) as tmp:  # a link still names the file after
        view = memoryview(data)
        while view:
            view = view[os.write(tmp.fd, view):]


def _sync(fd):
    # Best effort: a file system that cannot sync, or fails to, still gets
    # its file placed (removing it would lose what did reach the disk).
    try:
        os.fsync(fd)
    except OSError:
        pass


def _sync_folder(path):
    """The name given in the folder of `path` reaches the disk too."""
    try:
        fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        _sync(fd)
    finally:
        os.close(fd)


def copy_bytes(src, dst):
    """Copy the whole file open as descriptor `src` into `dst` from offset 0."""
    size, done = os.fstat(src).st_size, 0
    while done < size:
        n = os.copy_file_range(src, dst, size - done, done, done) if hasattr(os, "copy_file_range") else 0
        if n <= 0:
            data = os.pread(src, min(1 << 20, size - done), done)
            if not data:
                raise OSError(errno.EIO, "the file shrank while it was copied")
            n = os.pwrite(dst, data, done)
        done += n


_libc = None


def _rename_noreplace(src, dst):
    """renameat2(RENAME_NOREPLACE): True if done; False where the system
    lacks it; FileExistsError when `dst` exists."""
    global _libc
    import ctypes  # here: only a file being placed needs it
    import ctypes.util
    if _libc is None:
        try:
            _libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
        except OSError:
            _libc = False
    fn = getattr(_libc, "renameat2", None) if _libc else None
    if fn is None:
        return False
    at_fdcwd, noreplace = -100, 1
    if fn(at_fdcwd, os.fsencode(src), at_fdcwd, os.fsencode(dst), noreplace) == 0:
        return True
    err = ctypes.get_errno()
    if err == errno.EEXIST:
        raise FileExistsError(errno.EEXIST, f"{dst} exists: it appeared during the recording")
    if err in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):
        return False
    raise OSError(err, f"cannot place {dst}: {os.strerror(err)}")
