"""python -P -m tavril [run ...]

Without a command: loads every compiled module of the package and says what each holds. With
``run``: runs a strategy over a data bundle, day by day (see ``python -m tavril run --help``).
"""
import contextlib
import importlib
import importlib.machinery
import logging
import os
import pathlib
import sys

import click

from tavril import interruption, temp_bundles


def built_modules():
    root = pathlib.Path(__file__).resolve().parent
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = set()
    for path in root.rglob("*.*"):
        if "_lib" in path.relative_to(root).parts:  # the shared toolkit library, not a module
            continue
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix:
            stem = path.relative_to(root.parent).with_name(path.name[: -len(suffix)])
            names.add(".".join(stem.parts))
    return sorted(names)


def load_all():
    names = built_modules()
    if not names:
        print("tavril: no compiled module found; install the package first", file=sys.stderr)
        return 1
    for name in names:
        module = importlib.import_module(name)
        public = [k for k in vars(module) if not k.startswith("_")]
        print("{:<28} {}".format(name, ", ".join(public)))
    print("tavril {}: {} compiled modules loaded".format(importlib.import_module("tavril").__version__, len(names)))
    return 0


# A bundle written for a run that names none: a hundred instruments over two years.
DEMO_INSTRUMENTS, DEMO_YEARS = 100, 2


class Day(click.ParamType):
    """The type of the date options: a day written as 2018-01-02, 2018/01/02 or 20180102, read
    into a datetime.date without pandas (the command line is read before anything heavy is
    loaded); anything else is a usage error naming the option."""
    name = "day"

    def convert(self, value, param, ctx):
        from tavril.run_error import RunError
        from tavril.run_plan import _day

        try:
            return _day(value)
        except RunError as exc:
            self.fail(str(exc), param, ctx)


class Place(click.Path):
    """The type of the path options: a path as click takes it, but an empty one (as an unset
    shell variable gives) is a usage error naming the option, before anything runs; what is at
    the path is looked at when the run is planned."""

    def __init__(self, option):
        super().__init__()
        self.option = option

    def convert(self, value, param, ctx):
        from tavril.run_error import RunError
        from tavril.run_plan import _check_path

        try:
            _check_path(value, self.option)
        except RunError as exc:
            self.fail(str(exc), param, ctx)
        return super().convert(value, param, ctx)


def make_cli(given):
    """The command group, which only reads the command line into the dict `given`: "command",
    "run" or "list" (no command: list the compiled modules), and for `run` its "options" by
    parameter name and its click "context". Reading it loads nothing heavy and does nothing
    else (but print the help)."""
    day = Day()

    @click.group(invoke_without_command=True)
    @click.pass_context
    def cli(ctx):
        """Without a command: load every compiled module of the package and list what each holds."""
        if ctx.invoked_subcommand is None:
            given["command"] = "list"

    @cli.command()
    # (what is at each path is looked at when the run is planned, which names it in what it
    # refuses: no plain file or no folder, in the same words for each option)
    @click.option("-f", "--strategy", "strategy_file", type=Place("--strategy"),
                  help="The strategy file (default: the package's moving-average example; on "
                       "--resume, the stored run's).")
    @click.option("-d", "--bundle", "bundle_path", type=Place("--bundle"), metavar="DIRECTORY",
                  help="The data bundle folder (default: a bundle written for this run into a "
                       "temporary folder; on --resume, the stored run's).")
    @click.option("-s", "--start", "start_date", type=day, help="First day, e.g. 2010-03-01.")
    @click.option("-e", "--end", "end_date", type=day, help="Last day, e.g. 2011-12-30 (on --resume, the stored "
                                                               "run's).")
    @click.option("-p", "--persist", "persist_path", type=Place("--persist"),
                  help="Folder that keeps the run's state at the end of every day.")
    @click.option("--resume", is_flag=True,
                  help="Go on with the run stored in the persist folder, after its last day "
                       "stored: with its first day, cash and bundle's data, and its strategy, "
                       "bundle folder and last day unless others are given.")
    @click.option("--fresh", is_flag=True,
                  help="Start over in a persist folder that holds stored state; that state is "
                       "replaced once the new run stores its first day.")
    @click.option("--unsafe", is_flag=True,
                  help="Run the strategy without policing its source first.")
    @click.option("--cash", type=float, default=None,
                  help="Starting cash, a positive amount (default 1,000,000; on --resume, the "
                       "stored run's).")
    def run(**options):
        """Run a strategy over a data bundle as a daily back test; print what it saw and ordered."""
        given.update(command="run", options=options, context=click.get_current_context())

    return cli


class _EngineLogFormat(logging.Formatter):
    """One line a message of the engine: its level and text, without a traceback."""

    def format(self, record):
        return "{}: {}".format(record.levelname.lower(), record.getMessage())


@contextlib.contextmanager
def _engine_log_on_stderr():
    handler = logging.StreamHandler(sys.stderr)
    handler.setLevel(logging.WARNING)
    handler.setFormatter(_EngineLogFormat())
    loggers = [logging.getLogger(name) for name in ("tavril.system", "tavril.user_system")]
    saved = [(logger.propagate, logger.level) for logger in loggers]
    for logger in loggers:
        logger.addHandler(handler)
        logger.propagate = False
    try:
        yield
    finally:
        for logger, (propagate, level) in zip(loggers, saved):
            logger.removeHandler(handler)
            logger.propagate = propagate


def _echo(text, err=False):
    """Prints a line of the command's, which may hold text it did not make (the strategy's log
    lines and messages, ids, paths): what the output cannot hold as it writes text (a lone
    surrogate, where its errors are strict) is printed escaped, as a backslash and its code,
    never an error."""
    stream = sys.stderr if err else sys.stdout
    encoding = getattr(stream, "encoding", None) or "utf-8"
    try:
        text.encode(encoding, getattr(stream, "errors", None) or "strict")
    except UnicodeEncodeError:
        text = text.encode(encoding, "backslashreplace").decode(encoding)
    except LookupError:  # an encoding or error handler Python does not know: as it is
        pass
    click.echo(text, err=err)


def _failure_text(error):
    """The strategy's stack entries, then the exception's type and message."""
    lines = error.stack_lines()
    kind = error.exc_type.__name__ if isinstance(error.exc_type, type) else None
    lines.append("{}: {}".format(kind, error.msg) if kind else str(error.msg))
    return "\n".join(lines)


def _where(stop):
    if stop is None:
        return "before the first day"
    if stop.step == REPORT_STEP:
        return "after the run, while its report was printed"
    if stop.day is None:
        return "while loading" if stop.step == "loading" else "in {}".format(stop.step)
    return "on {}, in {}".format(stop.day, stop.step)


# the step of a stop after the run, while the command prints its report
REPORT_STEP = "printing the report"


def _stored_text(stop, persist_path, resume=False, end=None):
    """What the persist folder holds at `stop`, as read back from it then (None: a stop before
    the run was built, which stored nothing; for a resume, the state it goes on from is its
    own), and how to go on from it: advice built from what is stored that, followed word for
    word, goes on. `end` is the last day the command was given, for a stop that does not know
    the run's own: advised only where it goes on past the day stored."""
    from tavril.persist_folder import RunStop

    if persist_path is None:
        return "nothing was stored (no persist folder)"
    if stop is None:
        stop = RunStop(None, None, None, persist_path, resumed=resume, end=end)
    if stop.damaged is not None:
        return "nothing of this run was stored, and {}".format(stop.damaged)
    if stop.stored is None:
        return "nothing is stored in {}".format(persist_path)
    if not stop.ours:
        # the earlier run goes on to its own last day, or, once it reached that, to this run's
        if stop.finished and stop.later is None:
            how = "that run reached its last day; start over with --fresh"
        else:
            how = "resume that run with {}, or start over with --fresh".format(
                _resume_words(persist_path, stop.later if stop.finished else None, stop.unsafe))
        return ("nothing of this run was stored: {} still holds the state of an earlier run at "
                "the end of {}; {}".format(persist_path, stop.stored, how))
    if stop.reached:
        return ("the run reached its last day, {}, and its state at the end of it is stored in "
                "{}; go on past it with --resume and a later --end, or start over with --fresh"
                .format(stop.stored, persist_path))
    if not stop.resumable:
        return "the state at the end of {} is stored in {}".format(stop.stored, persist_path)
    return "the state at the end of {} is {}stored in {}; go on from there with {}".format(
        stop.stored, "still " if stop.day is None else "", persist_path,
        _resume_words(persist_path, stop.later, stop.unsafe))


def _stored_before_start(given):
    """What the persist folder of the run command line read into `given` (see make_cli) holds,
    for an interruption before the run started, and how to go on from it ("" without a persist
    folder, or before the command line was read)."""
    options = given.get("options")
    if not options or options["persist_path"] is None:
        return ""
    try:
        return "; " + _stored_text(None, options["persist_path"], options["resume"],
                                   options["end_date"])
    except Exception:  # (what cannot be told leaves the message as it is)
        return ""


def _resume_words(persist_path, end, unsafe):
    """The short resume as a stop advises it: the folder, the last day when one is needed, and
    --unsafe for a stored run that went without the sandbox."""
    words = ["--persist", str(persist_path), "--resume"]
    if end is not None:
        words += ["--end", end.isoformat()]
    if unsafe:
        words.append("--unsafe")
    return " ".join(words)


def _stop_of(error):
    """The RunStop that `error` carries, or that of the error it interrupted: a Ctrl-C that came
    while a stop was being worked out stands for the stop it cut short."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        stop = getattr(error, "run_stop", None)
        if stop is not None:
            return stop
        error = error.__context__
    return None


def _echo_log(stop):
    if stop is None:
        return
    for day, level, text in stop.report.log:
        _echo("  {} {:<7} {}".format(day, level, text), err=True)


def _refused_place(strategy_file, source):
    """Where the sandbox refuses the strategy, whose text is `source`: the file and line of the
    innermost statement it refuses, following imports into the local modules it polices with the
    strategy (a module of the strategy's folder refused for a line of its own is named with that
    line), then the import lines that led there, innermost first. None when no statement alone is
    refused."""
    import ast

    from tavril.utils.transformer import ast_parse

    folder = os.path.dirname(strategy_file)

    def refused(node):
        try:
            ast_parse(ast.unparse(ast.Module(body=[node], type_ignores=[])), True)
        except Exception:
            return True
        return False

    def local_files(node):
        # the local module files an import reads, found as the sandbox finds them: from the
        # strategy's folder, "a.b" as a/b/__init__.py for a folder, else a/b.py
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        else:
            prefix = node.module + "." if node.module else ""
            names = ([node.module] if node.module else []) + [
                prefix + alias.name for alias in node.names]
        for name in names:
            path = name.replace(".", "/")
            path += "/__init__.py" if os.path.isdir(path) else ".py"
            if os.path.isfile(path):
                yield path

    def innermost(path, statements, seen):
        for node in statements:
            if not refused(node):
                continue
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                for local in local_files(node):
                    if os.path.abspath(local) in seen:
                        continue
                    found = in_file(local, os.path.join(folder, local),
                                    seen | {os.path.abspath(local)})
                    if found:
                        return found + [(path, node.lineno)]
                return [(path, node.lineno)]
            inner = [child for field in ("body", "orelse", "handlers", "finalbody")
                     for child in getattr(node, field, ()) or ()
                     if isinstance(child, ast.stmt)]
            return innermost(path, inner, seen) or [(path, node.lineno)]
        return None

    def in_file(path, shown, seen, text=None):
        try:
            if text is None:
                with open(path, "rb") as module:
                    text = module.read()
            tree = ast.parse(text)
        except (OSError, ValueError, SyntaxError):
            return None
        return innermost(shown, tree.body, seen)

    saved, path = os.getcwd(), os.path.abspath(strategy_file)
    try:
        os.chdir(os.path.dirname(path))
    except OSError:
        return None
    try:
        return in_file(path, strategy_file, {path}, source)
    finally:
        os.chdir(saved)


def run_command(strategy_file, bundle_path, start_date, end_date, persist_path, resume, unsafe,
                cash, fresh=False):
    """Runs the strategy and prints the report; Ctrl-C at any moment says where the run was and
    what is stored, and exits with 130. The default bundle's folder goes however the run ends."""
    written = []
    try:
        with interruption.Scope() as scope:
            try:
                scope.arm()
                _run_command(strategy_file, bundle_path, start_date, end_date, persist_path,
                             resume, unsafe, cash, fresh, written, scope)
                scope.check()  # one that a finaliser swallowed
            except KeyboardInterrupt as exc:
                scope.ending(exc)  # a second Ctrl-C changes nothing of what this one says
                stop = _stop_of(exc)
                _echo("\ninterrupted {}; {}".format(_where(stop), _stored_text(
                    stop, persist_path, resume, end_date)), err=True)
                sys.exit(130)
    finally:
        for folder in written:
            temp_bundles.remove(folder)


def _write_default_bundle(written):
    """Writes the default bundle into a new temporary folder, named in `written` before it is
    made, so that it is removed however the command ends (SIGTERM and SIGHUP included); the
    folder. The folders that killed commands left go first."""
    from tavril.data.large_bundle import write_large_bundle

    temp_bundles.sweep()
    folder = temp_bundles.make(written)
    write_large_bundle(folder, n_instruments=DEMO_INSTRUMENTS, years=DEMO_YEARS, overwrite=True)
    return folder


def _run_command(strategy_file, bundle_path, start_date, end_date, persist_path, resume, unsafe,
                 cash, fresh, written, scope):
    from IPython.core.error import InputRejected

    from tavril import runner
    from tavril.examples import MOVING_AVERAGES
    from tavril.utils.exception import CustomException

    def usage_error(exc):
        message = str(exc)
        if exc.option == "--bundle" and written and bundle_path is None:
            message += " (the default bundle, written for this run)"
        return click.BadParameter(message, param_hint="'{}'".format(exc.option))

    def progress(days):
        return click.progressbar(scope.each(days), length=len(days), label="trading days",
                                 file=sys.stderr,
                                 item_show_func=lambda day: str(day) if day else None)

    # the whole run is worked out first: a usage error is all a refused command says
    try:
        with _engine_log_on_stderr(), scope.behind():
            plan = runner.plan_run(
                strategy_file, bundle_path, start_date, end_date, persist_path, resume, fresh,
                cash, default_strategy=MOVING_AVERAGES,
                write_default_bundle=lambda: _write_default_bundle(written))
    except runner.RunError as exc:
        raise usage_error(exc)
    shown = plan.strategy_file  # the file the run loads

    def started():
        # once the persist folder is made: a usage error is still all a refused command says
        _echo("strategy: {}".format(shown))
        if plan.default_bundle and written:
            _echo("bundle: {} instruments over {} years, written to {}".format(
                DEMO_INSTRUMENTS, DEMO_YEARS, plan.bundle_path))
        else:
            _echo("bundle: {}".format(plan.bundle_path))

    with plan:
        try:
            with _engine_log_on_stderr(), scope.behind():
                report = runner.run_plan(plan, safe_mode=not unsafe, progress=progress,
                                         started=started)
        except runner.RunError as exc:
            stop = getattr(exc, "run_stop", None)
            if exc.option is not None and stop is None:
                raise usage_error(exc)
            _echo_log(stop)
            _echo("the run stopped {}: {}\n{}".format(
                _where(stop), exc, _stored_text(stop, persist_path)), err=True)
            sys.exit(1)
        except CustomException as exc:
            stop = getattr(exc, "run_stop", None)
            _echo_log(stop)
            _echo("the strategy failed {}:\n{}".format(_where(stop), _failure_text(exc.error)),
                  err=True)
            if persist_path is not None:
                _echo(_stored_text(stop, persist_path), err=True)
            sys.exit(1)
        except SyntaxError as exc:  # found by the sandbox, before the strategy is compiled
            where = shown if exc.lineno is None else "{}, line {}".format(shown, exc.lineno)
            _echo("the strategy does not parse: {}: {}\n    {}".format(
                where, exc.msg, (exc.text or "").strip()), err=True)
            sys.exit(1)
        except InputRejected as exc:
            place = _refused_place(shown, plan.source) or [(shown, None)]
            where = ", imported at ".join(path if line is None else "{}, line {}".format(path, line)
                                          for path, line in place)
            _echo("the strategy was refused: {}: {}".format(where, exc), err=True)
            sys.exit(1)
    try:
        for line in report.lines():
            _echo(line)
    except KeyboardInterrupt as exc:
        exc.run_stop = runner.RunStop(report.days[-1] if report.days else None, REPORT_STEP,
                                      report, persist_path, report.run_id,
                                      report.resumed_from is not None, resumable=False,
                                      last_day=plan.last_day)
        raise


def main(argv=None):
    """The command; its exit status, a number. Ctrl-C before the run starts (while the command
    loads) ends it with one message and 130, as at any later moment. Called from a program,
    it takes Ctrl-C over while it runs (unless the program ignores Ctrl-C) and gives the
    program's handler back; it leaves every other signal to the program."""
    # started as the command, the package has put the handler in place already; called from a
    # program, the command puts it in place for as long as it runs
    given = {}
    with interruption.Scope() as scope:
        try:
            # The command line is read first, once, loading nothing heavy: a Ctrl-C meanwhile is
            # only noted, and raised once it is read (arm), when the stop can say what the
            # persist folder holds.
            status = make_cli(given).main(args=argv, prog_name="python -m tavril",
                                          standalone_mode=False)
            scope.arm()
            if "command" not in given:  # the help printed
                return status or 0
            if given["command"] == "list" or not built_modules():
                return load_all()
            run_command(**given["options"])
            return 0
        except SystemExit as exc:  # the command's own end, with its status
            return exc.code
        except BrokenPipeError:
            # the reader of the output went away: say nothing more
            sys.stdout = open(os.devnull, "w")
            return 1
        except BaseException as exc:
            # an error that follows a Ctrl-C may be what code that cannot let an interruption
            # through (an extension module's start) made of it
            if scope.ending(exc):
                _echo("\ninterrupted before the run started; nothing was run{}".format(
                    _stored_before_start(given)), err=True)
                return 130
            if isinstance(exc, click.ClickException):
                if isinstance(exc, click.UsageError) and exc.ctx is None:
                    # a refusal of the run: shown, as click shows one, with the usage of `run`
                    exc.ctx = given.get("context")
                exc.show()
                return exc.exit_code
            raise


if __name__ == "__main__":
    status = main()
    # The status stands: the interpreter ends as it always does (the strategy's files flushed
    # and closed, its exit handlers run), neither a late Ctrl-C nor an interruption handled long
    # ago turning that into a death by SIGINT (see interruption.finish). No immediate exit is
    # needed, not even after an interruption met while an extension module or any other module
    # started: what set the interpreter to end by SIGINT then was a KeyboardInterrupt raised in
    # code run from text (in this interpreter, only that, or one that leaves the module run by
    # -m, does), and finish() clears that setting.
    interruption.finish()
    sys.exit(status)
