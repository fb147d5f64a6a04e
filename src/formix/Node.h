// The nodes of a parsed expression tree. The parser decides which kind a token range becomes
// and where it splits; each node checks its own shape, has the parser build its operands, and
// computes its value. Nodes own their operand nodes; the doubles whose addresses they hold
// belong to the expression's value list.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Formix
{

class Expression;
class Parser;
class FunctionFactory;

class Node
{
  public:
    // A null expression throws NullPointerException "Node::Node".
    explicit Node(Expression* expression);
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Runs the expression's abort test, then DoEvaluate. Every value is asked for through here.
    double Evaluate();
    // first and last: the node's token range, both inclusive; position: its operator token,
    // 0 for the kinds that have none.
    virtual void Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t position) = 0;

  protected:
    virtual double DoEvaluate() = 0;
    Expression* GetExpression() const noexcept { return expression; }

  private:
    Expression* expression;
};

// Statements separated by ";"; the value is that of the last one.
class MultiNode : public Node
{
  public:
    using Node::Node;
    void Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t position) override;

  protected:
    double DoEvaluate() override;

  private:
    std::vector<std::unique_ptr<Node>> statements;
};

// name = value. The target is added to the value list before the right side is parsed.
class AssignNode : public Node
{
  public:
    using Node::Node;
    void Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t equals) override;

  protected:
    double DoEvaluate() override;

  private:
    double* target = nullptr;
    std::unique_ptr<Node> value;
};

// A run of the left-associative infix operators of one binding level at one nesting level:
// "a-b+c", "a*b/c", "a^b^c". It computes exactly what the tree nested to the left,
// ((a-b)+c), would, in the same order: each "/" evaluates its divisor, and throws
// DivideByZeroException for 0 (either sign; a NaN passes), before anything on its left; each "^"
// clears errno before its base is evaluated and throws MathException "^" when pow set it; every
// operator consults the abort test once, the outermost first. Parsing and evaluation iterate
// over the run, so a long flat text costs no stack and counts one level of nesting.
class ChainNode : public Node
{
  public:
    // `operators`: the token indexes of the run's operators, ascending, all of one level.
    ChainNode(Expression* expression, std::vector<std::size_t> operators);
    void Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t position) override;

  protected:
    double DoEvaluate() override;

  private:
    enum class Op : unsigned char { Add, Subtract, Multiply, Divide, Power };

    std::vector<std::size_t> positions;
    std::vector<Op> ops; // ops[j] joins operands[j] (and all before) and operands[j + 1]
    std::vector<std::unique_ptr<Node>> operands; // one more than ops
    std::vector<double> divisors;                // per "/", taken before its left side is evaluated
};

class NegateNode : public Node
{
  public:
    using Node::Node;
    void Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t sign) override;

  protected:
    double DoEvaluate() override;

  private:
    std::unique_ptr<Node> operand;
};

// A name; one that the value list lacks is added with value 0.
class VariableNode : public Node
{
  public:
    using Node::Node;
    void Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t position) override;

  protected:
    double DoEvaluate() override;

  private:
    double* address = nullptr;
};

class ValueNode : public Node
{
  public:
    using Node::Node;
    void Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t position) override;

  protected:
    double DoEvaluate() override;

  private:
    double value = 0;
};

// Base of the function nodes. Parse receives the positions of the call's "(" and ")" and splits
// the arguments into value arguments (sub-expressions, evaluated by the function on demand) and
// reference arguments ("&name": addresses the function may write), each kind in written order.
class FunctionNode : public Node
{
  public:
    // No limit for a count.
    static constexpr std::ptrdiff_t kUnlimited = -1;

    using Node::Node;
    void Parse(Parser& parser, std::size_t open, std::size_t close, std::size_t position) override;
    // Called by the built-in nodes' constructors; all four are 0 after construction, so a node
    // that declares nothing accepts only an empty argument list.
    void SetArgumentCount(std::ptrdiff_t minValues, std::ptrdiff_t maxValues, std::ptrdiff_t minReferences,
                          std::ptrdiff_t maxReferences) noexcept;
    // The registered name of the factory that made the node.
    std::string GetName() const;

  protected:
    std::size_t ValueCount() const noexcept { return values.size(); }
    // Evaluates value argument `index` (below ValueCount(), as the declared counts ensure).
    double Argument(std::size_t index) { return values[index]->Evaluate(); }
    // The address of reference argument `index`.
    double* Reference(std::size_t index) const noexcept { return references[index]; }

  private:
    friend class FunctionFactory;

    const FunctionFactory* factory = nullptr;
    std::ptrdiff_t minValueCount = 0;
    std::ptrdiff_t maxValueCount = 0;
    std::ptrdiff_t minReferenceCount = 0;
    std::ptrdiff_t maxReferenceCount = 0;
    std::vector<std::unique_ptr<Node>> values;
    std::vector<double*> references;
};

} // namespace Formix
