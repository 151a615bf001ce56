#!/usr/bin/env python3
"""Writes the small stand-in depth model of the NARV Depth bundle (ONNX).

The model keeps the contract of the depth networks the plug-in runs: input
"pixel_values", float32 [1, 3, H, W] (planar, normalised with the ImageNet
mean and deviation), output "predicted_depth" with the last two dimensions
H and W, larger values nearer. Its depth cue is simple: brightness (lit
subjects stand out from a dark ground; the picture is de-normalised, turned
into luma and smoothed over 5 x 5 pixels) plus a small ground-plane ramp
(lower rows are nearer). Values run from about 1 (far) to 10 (near), the
range of the raw depth the Manual Near / Far defaults expect.

    make_model.py OUT.onnx [--rank 1|2|3|4|5] [--wide] [--dtype float|float16|int64]

--rank gives the rank of the output (3, [1, H, W], by default); --wide
makes the output one column wider than the input; --dtype gives the element
type of the output (float32 by default; the others are test variants of a
model that breaks the contract).
"""
import argparse

import onnx
from onnx import TensorProto, helper

MEAN = (0.485, 0.456, 0.406)
STD = (0.229, 0.224, 0.225)
LUMA = (0.2126, 0.7152, 0.0722)
LUMA_GAIN = 8.0
RAMP_GAIN = 1.0
BASE = 1.0


DTYPES = {"float": TensorProto.FLOAT, "float16": TensorProto.FLOAT16, "int64": TensorProto.INT64}


def build(rank, wide, dtype="float"):
    const = lambda name, dims, vals, t=TensorProto.FLOAT: helper.make_node(
        "Constant", [], [name], value=helper.make_tensor(name + "_v", t, dims, vals))
    nodes = [
        # luma of the de-normalised picture: sum_c w_c (x_c std_c + mean_c)
        const("conv_w", [1, 3, 1, 1], [LUMA_GAIN * w * s for w, s in zip(LUMA, STD)]),
        const("conv_b", [1], [BASE + LUMA_GAIN * sum(w * m for w, m in zip(LUMA, MEAN))]),
        helper.make_node("Conv", ["pixel_values", "conv_w", "conv_b"], ["luma"]),
        helper.make_node("AveragePool", ["luma"], ["soft"], kernel_shape=[5, 5],
                         pads=[2, 2, 2, 2], count_include_pad=0),
        # ramp over the rows: row / max(H - 1, 1), shaped [1, 1, H, 1]
        helper.make_node("Shape", ["pixel_values"], ["shape"]),
        const("i2", [], [2], TensorProto.INT64),
        helper.make_node("Gather", ["shape", "i2"], ["h"], axis=0),
        const("z", [], [0], TensorProto.INT64),
        const("one", [], [1], TensorProto.INT64),
        helper.make_node("Range", ["z", "h", "one"], ["rows"]),
        helper.make_node("Cast", ["rows"], ["rowsf"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["h"], ["hf"], to=TensorProto.FLOAT),
        const("onef", [], [1.0]),
        helper.make_node("Sub", ["hf", "onef"], ["hm1"]),
        helper.make_node("Max", ["hm1", "onef"], ["den"]),
        helper.make_node("Div", ["rowsf", "den"], ["ramp0"]),
        const("gain", [], [RAMP_GAIN]),
        helper.make_node("Mul", ["ramp0", "gain"], ["ramp1"]),
        const("rshape", [4], [1, 1, -1, 1], TensorProto.INT64),
        helper.make_node("Reshape", ["ramp1", "rshape"], ["ramp"]),
        helper.make_node("Add", ["soft", "ramp"], ["depth4"]),
    ]
    last = "depth4"
    if wide:
        const_pads = const("pads", [8], [0, 0, 0, 0, 0, 0, 0, 1], TensorProto.INT64)
        nodes += [const_pads, helper.make_node("Pad", ["depth4", "pads"], ["wide4"], mode="edge")]
        last = "wide4"
    if dtype != "float":
        nodes.append(helper.make_node("Cast", [last], ["typed4"], to=DTYPES[dtype]))
        last = "typed4"
    if rank == 5:
        nodes += [const("ax0", [1], [0], TensorProto.INT64),
                  helper.make_node("Unsqueeze", [last, "ax0"], ["predicted_depth"])]
        out_shape = [1, 1, 1, "height", "width"]
    elif rank == 4:
        nodes.append(helper.make_node("Identity", [last], ["predicted_depth"]))
        out_shape = [1, 1, "height", "width"]
    elif rank == 3:
        nodes += [const("ax1", [1], [1], TensorProto.INT64),
                  helper.make_node("Squeeze", [last, "ax1"], ["predicted_depth"])]
        out_shape = [1, "height", "width"]
    elif rank == 2:
        nodes += [const("ax01", [2], [0, 1], TensorProto.INT64),
                  helper.make_node("Squeeze", [last, "ax01"], ["predicted_depth"])]
        out_shape = ["height", "width"]
    else:
        nodes += [const("flat", [1], [-1], TensorProto.INT64),
                  helper.make_node("Reshape", [last, "flat"], ["predicted_depth"])]
        out_shape = [None]
    graph = helper.make_graph(
        nodes, "narv_depth_standin",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT,
                                       ["batch_size", 3, "height", "width"])],
        [helper.make_tensor_value_info("predicted_depth", DTYPES[dtype], out_shape)])
    model = helper.make_model(graph, producer_name="narv-depth-standin",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--rank", type=int, default=3, choices=[1, 2, 3, 4, 5])
    ap.add_argument("--wide", action="store_true")
    ap.add_argument("--dtype", default="float", choices=sorted(DTYPES))
    a = ap.parse_args()
    onnx.save(build(a.rank, a.wide, a.dtype), a.out)


if __name__ == "__main__":
    main()
