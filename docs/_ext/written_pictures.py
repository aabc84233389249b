"""A sphinx-gallery image scraper for the pictures an example writes as files.

quorlen's drawings (`quorlen.plot.draw_fingerprints`, `quorlen.plot.plot_file`)
write a PNG and close their figure, as the `quorlen plot` command needs, so
matplotlib's own scraper finds no open figure. An example writes its PNG
into the folder it runs in (sphinx-gallery runs it in examples/), as a user
running it would; this moves each PNG written there during the build into
the gallery's pictures, so the examples folder is left as it was. A PNG that
was there before the build began is left alone.
"""

import pathlib
import shutil
import time

from sphinx_gallery.scrapers import figure_rst

# When this build began: older PNGs in the examples folder are not the examples' work.
BUILD_STARTED_NS = time.time_ns()


def scrape(block, block_vars, gallery_conf):
    """Move the PNGs the block just wrote into the gallery, and return the reST that shows them."""
    folder = pathlib.Path(block_vars["src_file"]).parent
    written = sorted(
        (path for path in folder.glob("*.png") if path.stat().st_mtime_ns >= BUILD_STARTED_NS),
        key=lambda path: path.stat().st_mtime_ns,
    )
    images = []
    for path, image_path in zip(written, block_vars["image_path_iterator"]):
        shutil.move(path, image_path)
        images.append(image_path)
    return figure_rst(images, gallery_conf["src_dir"])
