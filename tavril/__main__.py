"""python -P -m tavril [run ...]

Without a command: loads every compiled module of the package and says what each holds. With
``run``: runs a strategy over a data bundle, day by day (see ``python -m tavril run --help``).
"""
import importlib
import importlib.machinery
import pathlib
import shutil
import sys
import tempfile

import click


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


def make_cli():
    """The command group; made on demand, since its date type is one of the compiled modules."""
    from tavril.utils.command_types import Date

    @click.group(invoke_without_command=True)
    @click.pass_context
    def cli(ctx):
        """Without a command: load every compiled module of the package and list what each holds."""
        if ctx.invoked_subcommand is None:
            ctx.exit(load_all())

    @cli.command()
    @click.option("-f", "--strategy", "strategy_file", type=click.Path(exists=True, dir_okay=False),
                  help="The strategy file (default: the package's moving-average example).")
    @click.option("-d", "--bundle", "bundle_path", type=click.Path(exists=True, file_okay=False),
                  help="The data bundle folder (default: a bundle written for this run into a "
                       "temporary folder).")
    @click.option("-s", "--start", "start_date", type=Date(), help="First day, e.g. 2010-03-01.")
    @click.option("-e", "--end", "end_date", type=Date(), help="Last day, e.g. 2011-12-30.")
    @click.option("-p", "--persist", "persist_path", type=click.Path(file_okay=False),
                  help="Folder that keeps the run's state after every day.")
    @click.option("--resume", is_flag=True,
                  help="Restore the state kept in the persist folder and go on after its last day.")
    @click.option("--unsafe", is_flag=True,
                  help="Run the strategy without policing its source first.")
    @click.option("--cash", type=float, default=None, help="Starting cash (default 1,000,000).")
    def run(strategy_file, bundle_path, start_date, end_date, persist_path, resume, unsafe, cash):
        """Run a strategy over a data bundle as a daily back test; print what it saw and ordered."""
        run_command(strategy_file, bundle_path, start_date, end_date, persist_path, resume,
                    unsafe, cash)

    return cli


def run_command(strategy_file, bundle_path, start_date, end_date, persist_path, resume, unsafe,
                cash):
    from IPython.core.error import InputRejected

    from tavril import runner
    from tavril.examples import MOVING_AVERAGES
    from tavril.utils.exception import CustomException

    if resume and persist_path is None:
        raise click.UsageError("--resume needs --persist")
    strategy_file = strategy_file or MOVING_AVERAGES
    written = None
    if bundle_path is None:
        from tavril.data.large_bundle import write_large_bundle

        written = tempfile.mkdtemp(prefix="tavril-bundle-")
        write_large_bundle(written, n_instruments=DEMO_INSTRUMENTS, years=DEMO_YEARS,
                           overwrite=True)
        bundle_path = written
        click.echo("bundle: {} instruments over {} years, written to {}".format(
            DEMO_INSTRUMENTS, DEMO_YEARS, written))
    click.echo("strategy: {}".format(strategy_file))

    def progress(days):
        return click.progressbar(days, label="trading days", file=sys.stderr,
                                 item_show_func=lambda day: str(day) if day else None)

    try:
        report = runner.run(strategy_file, bundle_path, start_date, end_date,
                            persist_path=persist_path, resume=resume, safe_mode=not unsafe,
                            cash=runner.DEFAULT_CASH if cash is None else cash, progress=progress)
    except CustomException as exc:
        click.echo("the strategy failed:\n{}".format(exc), err=True)
        sys.exit(1)
    except SyntaxError as exc:  # found by the sandbox, before the strategy is compiled
        click.echo("the strategy does not parse: {}, line {}: {}\n    {}".format(
            strategy_file, exc.lineno, exc.msg, (exc.text or "").strip()), err=True)
        sys.exit(1)
    except InputRejected as exc:
        click.echo("the strategy was refused: {}: {}".format(strategy_file, exc), err=True)
        sys.exit(1)
    finally:
        if written is not None:
            shutil.rmtree(written, ignore_errors=True)
    for line in report.lines():
        click.echo(line)


def main(argv=None):
    if not built_modules():
        return load_all()
    return make_cli().main(args=argv, prog_name="python -m tavril")


if __name__ == "__main__":
    sys.exit(main())
